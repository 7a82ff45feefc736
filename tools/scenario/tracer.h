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
// Everything lives in a `session` (tracer_session.h), passed to each call;
// nothing is global. The order of the stops is tracer_order.h's to decide.
#pragma once

#include <sys/types.h>

#include <linux/filter.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tracer_session.h"

namespace tracer {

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
  bool every_descriptor = false;   // the filter stops every read and write, not only the terminal's
};

// Before the fork. False (with errno) when the pipe cannot be made.
bool prepare(launch &l);
// In the child, after everything else and just before its exec (or before
// the body of a child that runs the runner's own code): waits until the
// tracer has seized it, then installs the filter. Only async-signal-safe
// calls. 0, or the errno that failed.
int child_side(const launch &l);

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
// Waits, up to `seconds`, until no call is under way (each not asleep has
// returned and been recorded): before the runner's own step, which must
// come after them.
void settle(session &s, double seconds);
// A person's programs run in `dir`: the named pipes already there are
// watched from the start, each told as the tracer first sees it (what the
// programs then do with one is told as with one they made).
void watch_named_pipes(session &s, const std::string &dir);
// Kills every traced process, reaps them (each one's end comes as an event)
// and releases the session. Bounded: gives up after `seconds`.
std::vector<event> close(session &s, double seconds = 3);

// A call name as a person uses it (sandbox::call_name): "semtimedop" is the
// C library's semop, "clock_nanosleep" its sleep, "openat" its open; other
// names as they are.
std::string person_name(const std::string &call);

} // namespace tracer
