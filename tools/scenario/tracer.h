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
               // signal `signal`; `woke`: it ends the sleep a `waits` told
    repeated,  // `pid` made the call `text` `count` more times since `since`, failing each
               // time as the one shown (seg2's polling shmget)
    delivered, // `pid` is given the signal `signal`, sent by `peer` (0: by no traced process)
    stopped,   // `pid` stopped for job control, by `signal`; `continued`: it goes on
    reniced,   // `pid` now runs at nice `nice`
    ended,     // `pid` ended with the wait status `status`
    adopted,   // `pid` lost its parent `peer`: the tracer's process adopts it, as init would
    uncertain, // from here on the order is not sure: the tracer waited `since` seconds for the
               // order of `pid`'s stop, and let it go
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
  bool woke = false;
  double since = 0;
  // Not 0: the events recorded in one step, where the kernel does not tell
  // their order (returns woken together), share it.
  long together = 0;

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
  double t = 0;   // when it was collected
  long seq = 0;   // session::seq at its collection
  long batch = 0; // the look at waitpid that collected it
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
  long result = 0;               // at the return
  std::string bytes;             // a write's bytes, read at its entry
  std::string path;              // an open's or mknod's path, an exec's program
  std::vector<std::string> argv; // an exec's arguments
  std::string target;            // where a write's descriptor leads
  std::string detail;            // the arguments as strace shows them
  std::string repeat_text;       // a failing call it makes again and again
  int repeats = 0;
  double repeat_since = 0;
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
  long seq = 0;      // stops collected and calls let go, counted
  long batches = 0;  // looks at waitpid that collected something
  long together = 0; // the step being recorded, where its events' order is unknown
  long steps = 0;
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
