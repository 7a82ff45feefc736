// The tracer's order policy: which held stop is let go next, and what is
// recorded on the way ("(waits in semop)", a return that ends such a wait).
// Plain values in, a decision out: the ptrace and /proc calls that gather
// the values and carry out the decision are tracer.cc's. Tested alone with
// scripted stops (tracer_order_test.cc). Private to the tracer.
#pragma once

#include <sys/types.h>

#include <map>
#include <vector>

namespace tracer::order {

// How long an order is waited for before the tracer gives up on it: a woken
// call whose waker does not return, an entry behind a call that never
// sleeps nor returns, a new child whose parent's fork never comes.
constexpr double patience = 0.25;
// A timed sleep (nanosleep) this near its end counts as under way: it wakes
// by itself any moment, and an end let go now may run for longer than that
// before the kernel begins it (a millisecond was too short for a process
// under the sanitizers, on two busy processors).
constexpr double due = 0.005;

// What a stop that waitpid reported is.
enum class stop_kind {
  entry,      // a traced call's entry (the seccomp filter's stop)
  exit,       // its return
  fork,       // the parent's side of a fork, vfork or clone
  exec,       // an exec has replaced the program
  exit_event, // the process is about to end
  job_stop,   // a group stop: a new child's first, or a job-control stop
  signal,     // a signal about to be delivered
  ended,      // the process has ended (its status)
  other,
};
// From a wait status, as waitpid gives it for a tracee.
stop_kind kind_of(int status);

// A stop collected and not yet handled.
struct held_stop {
  pid_t pid = 0;
  stop_kind kind = stop_kind::other;
  double t = 0;   // when it was collected
  long seq = 0;   // the tracer's count of stops collected and calls let go, at its collection
  long batch = 0; // the stops collected in one look at waitpid share it: their order is unknown
};

// What the policy knows of a traced process.
struct process_state {
  bool fresh = true;       // not yet resumed since the fork that made it
  bool announced = false;  // its start or its parent's fork has been recorded
  bool in_call = false;    // between a traced call's entry and its recorded return
  bool asleep = false;     // seen asleep in that call
  bool waits_told = false; // its "(waits in ...)" recorded
  bool can_sleep = false;  // the call is one worth "(waits in ...)"
  bool exiting = false;    // let go from its exit stop, not yet reaped
  bool delivering = false; // let go from a signal's stop: the delivery (and a handler) runs until its
                           // next stop comes
  bool lets_go = false;    // its held entry is an open the loader makes: let go unrecorded
  bool unread = false;     // its held stop's call could not be read: let go as it is
  bool kept = false;       // held by the runner's own order (tracer.h's hold): its entry waits until let go
  bool dies = false;       // at its return, a signal is pending that ends it before its program runs again
  long released = 0;       // the tracer's count (held_stop::seq) when its call, or its end, was let go
  pid_t races = 0;         // a process whose wake-up may have come before its call began: which
                           // returned first is not known, and both go as one step
  // The tracer's last look at it in /proc: its state ('R', 'S', 'D'...) and
  // its voluntary context switches (at least as many, see seen_off), then
  // and at its call's entry.
  char state = 'R';
  long switches = 0, switches_at_entry = 0;
  // The times the scheduler has given it a processor (/proc/PID/schedstat's
  // third figure; -1: not known): at the tracer's last look, at the look
  // that saw it asleep in its call, at its call's entry. A call woken sets
  // its state to S again while it looks at what woke it (a wait4 for its
  // zombie, an open of a named pipe for its partner): by its state alone it
  // looks asleep while it runs on to its return; by its runs it has woken.
  long runs = -1, runs_asleep = -1, runs_at_entry = -1;
  bool running = false; // seen on the processor at the last look, whatever its state says (needs_off_check)
  bool begun = false;   // seen on the processor, or given one, since its call was let go: the kernel's
                        // wake-up from its entry stop is done, and off the processor is off (see ran)
  double wakes = 0;     // when its call's own timeout ends it, at the earliest (a sleep; 0: it has none)
  // The calls asleep when its call was let go, each with its runs then,
  // looked at until its call is seen begun: one woken before that may have
  // returned before it began (see watch).
  struct sleeper {
    pid_t pid = 0;
    long runs = -1;
  };
  std::vector<sleeper> watched;
};

// Asleep in the call it entered with `at_entry` voluntary switches: it has
// left the processor since (the count has grown) and its state says it
// sleeps. The state alone is not enough: a call sets it before it looks
// whether it must sleep at all (wait4 before it finds its zombie child) and
// sets it back without ever leaving the processor.
bool sleeping(char state, long at_entry, long now);
// Asleep in its call now, as far as the tracer's last look tells: sleeping
// by its state and switches, and, once seen asleep, not given a processor
// since (a woken call that set its state to S again is awake).
bool asleep_now(const process_state &p);
// Whether a look at a process in its call, in a sleeping state, must make
// sure it is off the processor (/proc/PID/syscall waits until it is, or
// says it runs): where its state and counts would make it newly asleep,
// which a call woken and running on in state S would fake.
bool needs_off_check(const process_state &p);
// Whether a look at a process in its call, found in `state`, must read its
// switch count too: only for a call in a sleeping state not yet seen asleep.
// One found in any other state is not asleep whatever the count; one seen
// asleep in this call has its count past the entry's for good. A ping-pong
// of two programs looks at every call, and the count is the dearer read.
bool needs_switches(const process_state &p, char state);
// At its return, whether the call slept: more than the one switch into the
// stop since its entry.
bool slept_by_return(long at_entry, long at_return);
// Its voluntary switches at a stop, from the counts at its last stop, where
// they tell them: given a processor once only since (`runs` one more than
// `last_runs`), it has left it once only, into this stop (a switch the
// kernel counts as voluntary: a ptrace stop is entered by schedule(), never
// by preemption), and its count is one more than then. -1 where that is not
// so, or a count is not known: the count is to be read (/proc/PID/status,
// the dearer read, at two stops of every call of a ping-pong).
long switches_at_stop(long last_switches, long last_runs, long runs);
// At the return of a call seen asleep (off the processor in a sleeping
// state: a switch the kernel counts as voluntary), its count where its runs
// tell it: given a processor twice since its entry (`runs_at_entry`), it has
// left it twice, into its sleep and into this stop, and its count is two
// more than at the entry. -1 otherwise: the count is to be read.
long switches_after_sleep(long at_entry, long runs_at_entry, long runs);
// A look at a call in a sleeping state, not yet seen asleep, found it off
// the processor (`off`, /proc/PID/syscall) or on it. Off, it has left the
// processor since its entry, which is all its switch count would tell: the
// count is not read, and `switches` is then at least one more than at its
// entry. On it, it is running whatever its state says.
void seen_off(process_state &p, bool off);

// Its runs, just read: given a processor since its entry, its call has begun.
void ran(process_state &p);

// The policy's answer.
struct step {
  int release = -1;               // the index in `held` of the stop to handle now; -1: none may go yet
  std::vector<int> together;      // more returns to handle with it as one step, in no known order
  bool late = false;              // it goes only because `patience` ran out: the order is unsure
  std::vector<pid_t> fell_asleep; // calls seen asleep for the first time, to be told first (see fell_asleep)
};

// The next step, at time `now`, from the held stops (in the order they came)
// and every traced process's state. Its rules:
// - a return or another stop before any entry (an entry let go starts a call
//   that holds every later one), each kind in the order they came; a
//   signal's delivery and an end, which happen only as their stop is let
//   go, after the returns, forks and execs already stopped;
// - an entry waits while another process's traced call is under way (running,
//   or woken and not yet returned, or an end not yet reaped), unless the
//   loader makes it;
// - a return from a call that slept waits the same way: the call that woke it
//   comes first; but not for a call let go after the return was collected,
//   which began after it and cannot have woken it;
// - returns from calls that slept, held at once, go as one step;
// - a return whose call races another's wake-up (process_state::races) waits
//   for that one's return, and both go as one step;
// - stops other than entries collected in one batch (one look at waitpid)
//   go together as one step, where each may go: nothing tells which came
//   first;
// - a signal's delivery and an end wait the same way, and each counts as
//   under way until the process's next stop (or its end);
// - a timed sleep within `due` of its end counts as a call under way;
// - a sleep first seen at this look is told first, unless what goes now had
//   already happened when it was collected (a return, a fork, an exec): then
//   that goes first, and the sleep is told at the next look;
// - a new child's first stop waits until its parent's fork is recorded;
// - an entry of a process the runner keeps waits until it is let go, however
//   long;
// - no order is waited for longer than `patience`; a stop let go only for
//   that is marked `late`.
step next(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, double now);

// The changes to a process's state as the tracer carries out a step. Each
// says what to record, where it is the policy's to say.

// Seen asleep in its call: whether to tell "(waits in ...)" now.
bool fell_asleep(process_state &p);
// Its entry let go into the call.
void entered(process_state &p);
// Its entry let go while `states` shows the other calls asleep: each is
// watched until this call is seen begun (see watch).
void let_go(process_state &p, pid_t self, const std::map<pid_t, process_state> &states);
// At a look: whether a call asleep when `p`'s was let go woke before `p`'s
// began, by the runs of both (the sleeper's read first). One that woke
// while `p`'s had not yet begun woke first, and `p`'s return goes with its
// return as one step (races). One seen woken at the same look that shows
// `p`'s begun woke before or after: `p`'s call woke it, or its own timeout
// did (and then the order is not known): one step too, where its timeout
// may have come. A sleeper still asleep once `p`'s has begun wakes after it.
// `held`: the stops held (a return held is a call begun, and ended).
void watch(process_state &p, pid_t self, const std::map<pid_t, process_state> &states,
           const std::vector<held_stop> &held, double now);
// Whether a process dies of the signals pending for it (the thread's and
// the process's, as /proc's masks give them) before its program runs again:
// one not blocked, not caught, not ignored, whose default action ends it.
bool dies_of(unsigned long long pending, unsigned long long blocked, unsigned long long ignored,
             unsigned long long caught);

// What its return records.
struct at_return {
  bool tell_waits = false; // a sleep too short to be seen while it lasted, told before the return
  bool woke = false;       // the return ends a wait told: "(X returns)", once per "(waits in X)";
                           // never for a process a pending signal ends (`dies`): its wait ends
                           // with it, the call never came back to its program
};
at_return returned(process_state &p);
// Whether its return's record depends on `dies`: only one that ends a wait
// told (or told now). The pending signals are the dearer read, made at
// every return of a ping-pong.
bool needs_dies(const process_state &p);

} // namespace tracer::order
