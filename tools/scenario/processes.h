// A scenario's processes: the ones the runner starts, each with a terminal
// of its own, and the ones found as their descendants; what they print, and
// how they end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct scenario_run;

// A line a process printed, with the time it arrived.
struct printed_line {
  double t;
  std::string bytes;
};

struct process {
  std::string label; // its lane's name, or (found, not started) what it runs
  std::string name;  // the command name the kernel gives it now
  std::string lane;  // where its events are shown: its own, or its starter's
  pid_t pid = -1;    // the program's own process
  pid_t leader = -1; // the child the runner forked (the program itself)
  pid_t group = 0;   // its process group
  pid_t ppid = 0;
  bool started = false; // by the runner; else found as a descendant
  bool traced = false;  // its events come from the runner's tracer
  bool looked = false;  // /proc has been read once
  int nice = 0;
  std::string waiting; // the blocking call last reported
  std::string now_in;  // the blocking call it sleeps in at the last look
  bool ended = false, status_known = false;
  int status = 0; // as waitpid gives it
  double end_time = 0;
  double start_time = 0; // when the runner started it (its own clock begins there)
  int pty = -1;          // the runner's side of its terminal
  std::string terminal;  // the terminal it writes to, as /proc names it ("/dev/pts/3"):
                         // its own, or the one of the process it descends from
  // Sampled, the writer of a terminal's bytes is not known: once other
  // processes hold the terminal too, or the program has gone, its lines are
  // the terminal's. Traced, the terminal's bytes are checked against the
  // writes the tracer saw: `arrived` holds those not yet matched.
  bool shared_terminal = false;
  std::string arrived;
  std::string partial; // bytes of a line not yet ended
  std::vector<printed_line> lines;
  int data_fd = -1; // what the runner's own child passes back
  std::string data;
};

// Starts a command from the working directory, as a person types it there,
// with standard output and error on a terminal of its own and, when `group`
// is given, in that process group. A start that fails is a failed check,
// and the process counts as ended.
process &start(scenario_run &run, const std::string &label, const std::vector<std::string> &argv, pid_t group = 0);
// The runner's own child, running `body` in the working directory with its
// terminal as standard output; what it writes to descriptor `data_fd`
// arrives in the process's `data`. `what` tells the log what it does.
process &start_child(scenario_run &run, const std::string &label, const std::string &what,
                     const std::function<int(int data_fd)> &body);
// kill(2), said in the runner's lane first.
void send_signal(scenario_run &run, process &p, int sig, const std::string &why);

// Reads every terminal and data pipe; with `to_end`, a last unended line
// too. Sampled, each line read is an event of the timeline; traced, the
// bytes wait in `arrived` for the writes the tracer tells.
void read_terminals(scenario_run &run, bool to_end);
// A line p wrote (the bytes without their newline), at `t`, or now when t
// is negative.
void line_of(scenario_run &run, process &p, const std::string &bytes, double t = -1);
// Collects what ended among the runner's children: the programs it started
// and, as the runner is a subreaper, the orphans of their launchers. False
// once none is left.
bool reap(scenario_run &run);
// Records p's end (once): with its wait status where `known`, else as its
// parent's to collect. A negative `t` is now.
void mark_ended(scenario_run &run, process &p, int ws, bool known, double t = -1);
// At the end of a run: SIGKILL for p and its process group.
void kill_process(const process &p);
// Collects every child, killing the runner's unseen ones (orphans of a
// killed launcher) as they come, for a few seconds at most.
void collect_children(scenario_run &run);
// Closes every descriptor of the run's processes and counts them all ended.
void close_all(scenario_run &run);

process *find_pid(scenario_run &run, pid_t pid);
// A process found as a descendant, by the name it runs.
process *find_named(scenario_run &run, const std::string &name);
inline bool ended(const process &p) { return p.ended; }
inline bool waits_in(const process &p, const std::string &call) { return !p.ended && p.now_in == call; }
// A process not found counts as ended.
inline bool ended(const process *p) { return !p || ended(*p); }
inline bool waits_in(const process *p, const std::string &call) { return p && waits_in(*p, call); }
