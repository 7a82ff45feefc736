// The exact event source: the runner is the tracer (ptrace) of every process
// it starts and of all their descendants. A seccomp filter stops a process
// only at the calls worth telling (its writes to the terminal, the System V
// calls, the named pipe's mknod and open, kill, the waits and sleeps, exec),
// and the tracer holds it at each call's return until the call is recorded
// and the kernel objects it changed are read. So every line has its writer,
// every object state is read at the moment it changes, and the events come
// in an order that could have happened:
//
// - a process held at a stop does nothing more until that stop is recorded;
// - only one traced call runs at a time: a call's entry waits while another
//   process's traced call is running (not asleep in it), so calls return in
//   the order they ran, and a call that needs another's effect (an open of a
//   segment made a moment before) comes after it;
// - a call that slept and was woken (a semop released by another's semop, a
//   signal's delivery after the sender's kill) is recorded after the call
//   that woke it;
// - a new child is held until its parent's fork is recorded, and an ending
//   process until it is reaped, when its semaphore adjustments have been
//   applied and its attachments released.
//
// Everything lives in a `session`, passed to each call; nothing is global.
#pragma once

#include <sys/types.h>

#include <linux/filter.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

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
               // `text` as strace shows it
    repeated,  // `pid` made the call `text` `count` more times since `since`, failing each
               // time as the one shown (seg2's polling shmget)
    delivered, // `pid` is given the signal `signal`, sent by `peer` (0: by no traced process)
    stopped,   // `pid` stopped for job control, by `signal`; `continued`: it goes on
    reniced,   // `pid` now runs at nice `nice`
    ended,     // `pid` ended with the wait status `status`
    adopted,   // `pid` lost its parent `peer`: the tracer's process adopts it, as init would
    changed,   // the object `object` changed (see below), caused by `pid`'s `call` (with a
               // control call's command: "semctl SETALL"), or by its end when `call` is
               // "undo" (semaphore adjustments) or "exit"; "" for a change the kernel
               // names `pid` for, outside any call the tracer saw
  };

  kind what = returned;
  double t = 0; // CLOCK_MONOTONIC seconds, when the tracer recorded it
  pid_t pid = 0;
  pid_t peer = 0;
  std::string call, text, program, bytes, target;
  std::vector<std::string> args;
  long result = 0;
  int fd = -1, signal = 0, nice = 0, status = 0, count = 0;
  bool continued = false;
  double since = 0;

  // changed: "sem", "shm", "msg" or "fifo", and its state after the change.
  // `values`: a set's semaphore values, a segment's attach count, a queue's
  // message count, the named pipe's mode; `last_pids`: the process that last
  // changed each semaphore (the kernel's own record). `made`: first seen,
  // made by `pid`; `gone`: removed; `off_key`: a removed segment that lives
  // on until its last detach. `id` is the object's; `size` a segment's bytes
  // or a set's semaphores.
  std::string object;
  int id = -1;
  std::vector<long> values;
  std::vector<pid_t> last_pids;
  bool made = false, gone = false, off_key = false;
  unsigned mode = 0;
  size_t size = 0;
};

// Why tracing cannot work here ("ptrace: Operation not permitted", a
// container's policy or a hardened kernel), or "" when it can: tries it once
// on a child of its own, which it reaps.
std::string unavailable();

// A process about to start under the tracer: made before the fork, used by
// both sides of it. The child's side needs descriptor `go_read` kept open
// across whatever the starting code closes.
struct launch {
  int go_read = -1, go_write = -1;
  ino_t pipe_inode = 0;            // to know the child's copy of go_write
  std::vector<sock_filter> filter; // the seccomp program, built before the fork
};

// Before the fork. False (with errno) when the pipe cannot be made.
bool prepare(launch &l);
// In the child, after everything else and just before its exec (or before
// the body of a child that runs the runner's own code): waits until the
// tracer has seized it, then installs the filter. Only async-signal-safe
// calls. 0, or the errno that failed.
int child_side(const launch &l);

// The tracer's own bookkeeping, in the session.

// A stop that waitpid reported, not yet handled.
struct stop {
  pid_t pid = 0;
  int status = 0;
  double t = 0;     // when it was collected
  double since = 0; // when it stopped, as near as the kernel tells (at most t)
};

// A traced process.
struct tracee {
  pid_t pid = 0, parent = 0;
  bool fresh = true;      // not yet resumed since the fork that made it
  bool announced = false; // its start or its parent's fork has been recorded
  bool in_call = false;   // between a traced call's entry and its recorded return
  bool asleep = false;    // seen asleep in that call
  bool waits_told = false;
  bool exiting = false;   // let go from its exit stop, not yet reaped
  bool listening = false; // held in a job-control stop
  // The call it is in: read once at the entry, and once more at the return.
  long nr = -1;
  unsigned long long args[6] = {};
  bool entry_read = false, exit_read = false;
  bool lets_go = false;          // an open the loader makes: not stopped at its return
  long switches = 0;             // voluntary context switches at the entry
  long result = 0;               // at the return
  std::string bytes;             // a write's bytes, read at its entry
  std::string path;              // an open's or mknod's path, an exec's program
  std::vector<std::string> argv; // an exec's arguments
  std::string target;            // where a write's descriptor leads
  std::string detail;            // the arguments as strace shows them
  std::string repeat_text;       // a failing call it makes again and again
  int repeats = 0;
  double repeat_since = 0;
  std::string program; // the base name of what it runs, from its exec
  double wakes = 0;    // when the relative sleep it is in ends (0: none)
};

// A span of time (from, to) in which `pid` waited at a stop.
struct held_span {
  pid_t pid = 0;
  double from = 0, to = 0;
};

// A hold the runner asked for (see hold): the process that runs `program`
// (any, when "") or is `pid` (any, when 0), stopped at its next `call`
// (as person_name names it), before the call runs or after its return.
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
  // The objects seen, each with the state last told.
  std::map<int, event> sems, shms, msgs;
  std::map<std::string, event> fifos; // by absolute path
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
  std::map<pid_t, bool> untraced;  // let run free (see let_run): true once detached
};

// Makes a session: blocks SIGCHLD for the calling thread (the session reads
// it from a descriptor) until `close`.
bool open(session &s, std::string &why);
// The parent's side, as soon as the fork has returned: seizes the child, then
// lets it go on to its filter and exec. False with `why` when it cannot; the
// child then ends by itself.
bool attach(session &s, launch &l, pid_t pid, std::string &why);
// Waits up to `seconds` for what the traced processes do, returning early
// when any of `also` is readable (a terminal to read). Returns what was
// recorded, in order.
std::vector<event> wait(session &s, double seconds, const std::vector<int> &also = {});
// The runner's own order: holds the process a rule names at its next call of
// that name, before it runs (its entry not let go) or once its return is
// told (not resumed), until `let_go`. The others go on meanwhile; a process
// kept is no call under way, so none waits for it.
void hold(session &s, const hold_rule &rule);
// Whether `pid` is kept by a hold now.
bool kept(const session &s, pid_t pid);
// Lets a kept process go on (and drops the rules for it not yet met).
void let_go(session &s, pid_t pid);
// A stop of --step where a person looks at a process that makes traced
// calls without end (seg2's polling shmget): at its next stop the tracer
// detaches it, so that it runs as it would untraced and its state is its
// own, until `take_back` seizes it again. Meanwhile the calls the filter
// would stop fail with ENOSYS instead of running (seg2's failing shmget
// fails as before); nothing of it is recorded.
void let_run(session &s, pid_t pid);
void take_back(session &s, pid_t pid);
// Whether the session still traces `pid`.
bool traces(const session &s, pid_t pid);
// Whether any process is still traced.
bool busy(const session &s);
// Kills every traced process, reaps them (each one's end comes as an event)
// and releases the session. Bounded: gives up after `seconds`.
std::vector<event> close(session &s, double seconds = 3);

// A call name as a person uses it (sandbox::call_name): "semtimedop" is the
// C library's semop, "clock_nanosleep" its sleep, "openat" its open; other
// names as they are.
std::string person_name(const std::string &call);

} // namespace tracer
