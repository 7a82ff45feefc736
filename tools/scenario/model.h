// What the runner knows of a scenario at any moment, made of its events:
// `apply` writes what the events tell (a start, with its group and its
// terminal; a fork's new process, an exec's name, a nice value, the call a process
// sleeps in, a line, an end, an adoption, every object's state), and the
// verdicts and the step mode read it. Tested alone by feeding it events
// (model_test.cc). What the runner keeps of its own to read a process
// through (its terminal's descriptor, its pipe) is the run's (run.h's
// handles), and what a source keeps of its own looks is the source's:
// neither is a fact of the model.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "event.h"
#include "objects.h"

// A line a process printed, with the time it arrived.
struct printed_line {
  double t;
  std::string bytes;
};

struct process {
  std::string label;    // its lane's name, or (found, not started) what it runs
  std::string name;     // the command name the kernel gives it now
  std::string lane;     // where its events are shown: its own, or its starter's
  pid_t pid = -1;       // the program's own process
  pid_t leader = -1;    // the child the runner forked (the program itself)
  pid_t group = 0;      // its process group
  pid_t ppid = 0;       // its parent, as its start, its fork or its adoption tells
  bool started = false; // by the runner; else found as a descendant
  bool thread = false;  // a thread of its parent's process, not a process of its own
  bool traced = false;  // its events come from the runner's tracer
  int nice = 0;
  std::string now_in;       // the blocking call it sleeps in, as its source last told
  bool exec_failed = false; // its last execve failed, and none has run since: it
                            // says why and ends, or tries another program
  bool ended = false, status_known = false;
  int status = 0; // as waitpid gives it
  double end_time = 0;
  double start_time = 0; // when the runner started it (its own clock begins there)
  std::string terminal;  // the terminal it writes to, as /proc names it ("/dev/pts/3"):
                         // its own, or the one of the process it descends from
  std::vector<printed_line> lines;
};

struct scenario_model {
  pid_t runner = 0;              // the runner's own pid: an orphan's new parent
  std::deque<process> processes; // a deque: a process stays where it is as others are added
  object_history objects;        // the kernel objects now, and every state the kernel lane showed
};

// The model after `e`.
void apply(scenario_model &m, const event &e);
// The process of a pid (the program's, or the child the runner forked for
// it), or nullptr.
process *find_process(scenario_model &m, pid_t pid);
const process *find_process(const scenario_model &m, pid_t pid);
