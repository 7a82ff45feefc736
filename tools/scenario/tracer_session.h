// What the tracer records and keeps: its events, and the session that holds
// the traced processes, their held stops and the objects watched. Plain
// data, shared by the tracer's files (tracer.cc, tracer_calls.cc,
// tracer_objects.cc) and its users.
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tracer_order.h"

namespace tracer {

// One thing a traced process did, or that happened to it or to an object.
// Which fields mean something depends on `what`; the others keep their
// defaults.
struct event {
  enum kind {
    exec,      // `pid` now runs `program` (the path it exec'd), with the arguments `args`
    fork,      // `pid` made the new process `peer`
    output,    // `pid` wrote `bytes` to its descriptor `fd`, which is `target` ("/dev/pts/3")
    waits,     // `pid` sleeps in `call` (what a person calls it: "semop", "open", "sleep")
    returned,  // `pid`'s system call `call` returned `result` (a negative errno on failure);
               // `text` as strace shows it; a kill's (or tkill's) target is `peer`, its
               // signal `signal`; `woke`: it ends the sleep a `waits` told; `target`:
               // the path an open, a mknod or an exec named
    repeated,  // `pid` made the call `text` `count` more times since `since`, failing each
               // time as the one shown (seg2's polling shmget)
    delivered, // `pid` is given the signal `signal`, sent by `peer` (0: by no traced process)
    stopped,   // `pid` stopped for job control, by `signal`; `continued`: it goes on
    reniced,   // `pid` now runs at nice `nice`
    ended,     // `pid` ended with the wait status `status`
    adopted,   // `pid` lost its parent `peer`: the tracer's process adopts it, as init would
    uncertain, // from here on the order is not sure: the tracer waited `since` seconds for the
               // order of `pid`'s stop, and let it go
    changed,   // the object `object` changed (see below), caused by `pid`'s `call` (a
               // control call's command apart, in `command`: "semctl" and "SETALL"), or
               // by its end when `call` is "undo" (semaphore adjustments) or "exit"; ""
               // for a change the kernel names `pid` for, outside any call the tracer saw
  };

  kind what = returned;
  double t = 0; // CLOCK_MONOTONIC seconds, when the tracer recorded it
  pid_t pid = 0;
  pid_t peer = 0;
  std::string call, command, text, program, bytes, target;
  std::vector<std::string> args;
  long result = 0;
  int fd = -1, signal = 0, nice = 0, status = 0, count = 0;
  bool continued = false;
  bool woke = false;
  double since = 0;
  // Not 0: the events recorded in one step, where the kernel does not tell
  // their order (returns woken together), share it.
  long together = 0;

  // changed: "sem", "shm", "msg" or "fifo", and its state after the change.
  // `values`: a set's semaphore values, a segment's attach count, a queue's
  // message count, the named pipe's mode (its path is `target`); `last_pids`: the process that last
  // changed each semaphore (the kernel's own record). `made`: first seen,
  // made by `pid`; `gone`: removed; `off_key`: a removed segment that lives
  // on until its last detach. `id` is the object's; `size` a segment's bytes
  // or a set's semaphores.
  std::string object;
  int id = -1;
  std::vector<long> values;
  std::vector<pid_t> last_pids;
  bool made = false, gone = false, off_key = false;
  bool first = false;  // the object's first sight, made by the call or not
  int key = 0;         // a System V object's key, 0 for IPC_PRIVATE
  bool thread = false; // fork: `peer` is a thread of `pid`'s process, not a process of its own
  unsigned mode = 0;
  size_t size = 0;
};

// The tracer's own bookkeeping, in the session.

// A stop that waitpid reported, not yet handled.
struct stop {
  pid_t pid = 0;
  int status = 0;
  double t = 0;     // when it was collected
  double since = 0; // when it stopped, as near as the kernel tells (at most t)
  long seq = 0;     // session::seq at its collection
  long batch = 0;   // the look at waitpid that collected it
};

// A traced process.
struct tracee {
  pid_t pid = 0, parent = 0;
  order::process_state ord; // what the order policy knows of it
  bool listening = false;   // held in a job-control stop
  // The call it is in: read once at the entry, and once more at the return.
  long nr = -1;
  unsigned long long args[6] = {};
  bool entry_read = false, exit_read = false;
  bool existed = false;          // a creating get's object was under its key at the entry
  long result = 0;               // at the return
  std::string bytes;             // a write's bytes, read at its entry
  std::string path;              // an open's or mknod's path, an exec's program
  std::vector<std::string> argv; // an exec's arguments
  std::string target;            // where a write's descriptor leads
  std::string detail;            // the arguments as strace shows them
  std::string repeat_text;       // a failing call it makes again and again
  int repeats = 0;
  double repeat_since = 0;
  int status_fd = -1, stat_fd = -1, schedstat_fd = -1, syscall_fd = -1; // its /proc/PID files, kept open
  // Its voluntary switches and its runs on a processor at its last entry or
  // return (-1: not known), from which the next stop's count may follow
  // (order::switches_at_stop).
  long last_switches = -1, last_runs = -1;
  std::string status_at_stop; // its /proc/PID/status as read at that stop, where it was
  long status_mark = -1;      // session::lets then
  std::string program;        // the base name of what it runs, from its exec
  long step = 0;              // the step its end was let go in, where that step's order is unknown
};

// A span of time (from, to) in which `pid` waited at a stop.
struct held_span {
  pid_t pid = 0;
  double from = 0, to = 0;
};

// A hold the runner asked for (see tracer.h's hold): the process that runs
// `program` (any, when "") or is `pid` (any, when 0), stopped at its next
// `call` (as person_name names it), before the call runs or after its return.
struct hold_rule {
  pid_t pid = 0;
  std::string program, call;
  bool before = false;
};

// Everything the tracer knows: the processes it traces, the stops it holds,
// the objects it watches, the events not yet taken.
struct session {
  std::map<pid_t, tracee> tracees;
  std::vector<stop> held;   // collected but not yet handled, in the order they came
  std::vector<event> ready; // recorded, not yet taken
  int signal_fd = -1;       // readable when a child has news
  bool restore_mask = false;
  sigset_t saved_mask{}; // the caller's signal mask, as it was
  long saved_slack = 0;  // and its timer slack, in ns
  // The objects seen, each with the state last told.
  std::map<int, event> sems, shms, msgs;
  std::map<std::string, event> fifos;   // by absolute path
  std::map<std::string, event> mqueues; // POSIX message queues, by name
  std::map<std::string, event> pipes;   // pipes and named pipes read or written, by the name
                                        // /proc gives a descriptor of theirs ("pipe:[4242]")
  bool watch_pipes = false;             // where every read and write stops (a person's programs)
  // Opens of paths under these are told, as are those of relative paths; an
  // absolute path elsewhere (the loader's libraries, the C library's locale
  // files) is let go unrecorded.
  std::vector<std::string> directories;
  double last_t = 0;
  pid_t self = 0;
  double last_look = 0; // the last collect that found no more stops
  // The spans in which a process waited at a stop for long (the tracer
  // itself stopped or off the processor, or a hold): the time a verdict on
  // a process's pace leaves out.
  std::vector<held_span> held_up;
  std::vector<hold_rule> rules;    // holds asked for, not yet met
  std::map<pid_t, bool> kept;      // held by a rule met: true at a return, already told
  std::map<pid_t, double> kept_at; // since when, for one kept at a return
  std::map<pid_t, bool> untraced;  // let run free (see tracer.h's let_run): true once detached
  long seq = 0;                    // stops collected and calls let go, counted
  long batches = 0;                // looks at waitpid that collected something
  long together = 0;               // the step being recorded, where its events' order is unknown
  long steps = 0;
  long lets = 0; // calls, deliveries and ends let go, and the runner's turns: what may send a signal
};

// Adds an event to those ready, with the time it is recorded (never before
// the last one's), and the step it belongs to.
void record(session &s, event e);
// Tells how many more times `t` made its failing call since it was last told.
void tell_repeats(session &s, tracee &t);
// The same for every traced process: before the runner's own step (a start).
void tell_all_repeats(session &s);

} // namespace tracer
