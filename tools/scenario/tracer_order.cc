// The tracer's order policy. See tracer_order.h.

#include "tracer_order.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>

namespace tracer::order {

stop_kind kind_of(int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status))
    return stop_kind::ended;
  if (!WIFSTOPPED(status))
    return stop_kind::other;
  int sig = WSTOPSIG(status), ev = status >> 16;
  if (sig == (SIGTRAP | 0x80))
    return stop_kind::exit;
  switch (ev) {
  case PTRACE_EVENT_SECCOMP:
    return stop_kind::entry;
  case PTRACE_EVENT_FORK:
  case PTRACE_EVENT_VFORK:
  case PTRACE_EVENT_CLONE:
    return stop_kind::fork;
  case PTRACE_EVENT_EXEC:
    return stop_kind::exec;
  case PTRACE_EVENT_EXIT:
    return stop_kind::exit_event;
  case PTRACE_EVENT_STOP:
    return stop_kind::job_stop;
  case 0:
    return stop_kind::signal;
  default:
    return stop_kind::other;
  }
}

bool sleeping(char state, long at_entry, long now) { return (state == 'S' || state == 'D') && now > at_entry; }

bool needs_switches(const process_state &p, char state) { return (state == 'S' || state == 'D') && !p.asleep; }

bool asleep_now(const process_state &p) {
  bool ran = p.asleep && p.runs_asleep >= 0 && p.runs > p.runs_asleep;
  return sleeping(p.state, p.switches_at_entry, p.switches) && !p.running && !ran;
}

bool needs_off_check(const process_state &p) {
  if (!sleeping(p.state, p.switches_at_entry, p.switches))
    return false;
  return !p.asleep || (p.runs_asleep >= 0 && p.runs > p.runs_asleep);
}

bool slept_by_return(long at_entry, long at_return) { return at_return - at_entry >= 2; }

long switches_at_stop(long last_switches, long last_runs, long runs) {
  if (last_switches < 0 || last_runs < 0 || runs != last_runs + 1)
    return -1;
  return last_switches + 1;
}

long switches_after_sleep(long at_entry, long runs_at_entry, long runs) {
  if (at_entry < 0 || runs_at_entry < 0 || runs != runs_at_entry + 2)
    return -1;
  return at_entry + 2;
}

void seen_off(process_state &p, bool off) {
  p.running = !off;
  if (off)
    p.switches = std::max(p.switches, p.switches_at_entry + 1);
}

void ran(process_state &p) {
  if (p.runs_at_entry >= 0 && p.runs > p.runs_at_entry)
    p.begun = true;
}

namespace {

bool is_held(const std::vector<held_stop> &held, pid_t pid) {
  return std::any_of(held.begin(), held.end(), [&](const held_stop &h) { return h.pid == pid; });
}

bool slept_exit(const std::map<pid_t, process_state> &states, const held_stop &h) {
  auto it = states.find(h.pid);
  return h.kind == stop_kind::exit && it != states.end() && !it->second.unread && it->second.asleep;
}

int held_exit(const std::vector<held_stop> &held, pid_t pid) {
  for (size_t i = 0; i < held.size(); i++)
    if (held[i].pid == pid && held[i].kind == stop_kind::exit)
      return static_cast<int>(i);
  return -1;
}

// Whether another process's traced call is under way: running in the
// kernel, or woken from its sleep and not yet returned, or an end not yet
// reaped.
// Only calls let go at or before `before` count.
bool running_call(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, pid_t except,
                  double now, long before = -1) {
  for (const auto &[pid, p] : states) {
    if (pid == except || (before >= 0 && p.released > before))
      continue;
    if ((p.exiting || p.delivering) && !is_held(held, pid))
      return true;
    if (!p.in_call)
      continue;
    // Held at its return: a call that slept waits there for its waker; one
    // that did not is the call under way, done but not yet told.
    if (is_held(held, pid)) {
      if (!p.asleep)
        return true;
      continue;
    }
    if (!asleep_now(p))
      return true;
    // A sleep whose time is (nearly) up wakes by itself any moment: what
    // starts now could come after its return or before.
    if (p.wakes > 0 && now >= p.wakes - due)
      return true;
  }
  return false;
}

// Whether `h` is an entry the runner keeps: it waits however long.
bool kept_entry(const std::map<pid_t, process_state> &states, const held_stop &h) {
  auto it = states.find(h.pid);
  return h.kind == stop_kind::entry && it != states.end() && it->second.kept;
}

// Whether `h` may go now, leaving aside `patience`.
bool in_order(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, const held_stop &h,
              double now) {
  auto it = states.find(h.pid);
  bool known = it != states.end();
  switch (h.kind) {
  case stop_kind::entry:
    if (kept_entry(states, h))
      return false;
    if (!known || it->second.unread || it->second.lets_go)
      return true;
    return !running_call(held, states, h.pid, now);
  case stop_kind::exit:
    // The call's own return is the one under way; a call that slept was
    // woken by another's, which comes first: one let go before this return
    // was collected.
    if (known && !it->second.unread && !it->second.asleep && it->second.races != 0) {
      auto r = states.find(it->second.races);
      return r == states.end() || !r->second.in_call || held_exit(held, it->second.races) >= 0;
    }
    if (!known || it->second.unread || !it->second.asleep)
      return true;
    return !running_call(held, states, h.pid, now, h.seq);
  case stop_kind::signal:
  case stop_kind::exit_event:
    return !running_call(held, states, h.pid, now);
  case stop_kind::job_stop:
    // A new child waits until its parent's fork is told.
    return known && (it->second.announced || !it->second.fresh);
  default:
    return true;
  }
}

// Which stops go first: 0, what happened before its stop (a return, a fork,
// an exec); 1, what happens only as the stop is let go (a signal's delivery,
// an end), so after everything already stopped; 2, an entry, which starts a
// call that holds every later one.
int rank_of(stop_kind k) {
  switch (k) {
  case stop_kind::entry:
    return 2;
  case stop_kind::signal:
  case stop_kind::exit_event:
    return 1;
  default:
    return 0;
  }
}

} // namespace

step next(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, double now) {
  step s;
  // Newly asleep, or asleep again after a wake-up that did not end its call.
  for (const auto &[pid, p] : states)
    if (p.in_call && !p.exiting && !is_held(held, pid) && sleeping(p.state, p.switches_at_entry, p.switches) &&
        !p.running && (!p.asleep || !asleep_now(p)))
      s.fell_asleep.push_back(pid);
  for (bool late : {false, true})
    for (int rank : {0, 1, 2})
      for (size_t i = 0; i < held.size(); i++) {
        const held_stop &h = held[i];
        if (rank_of(h.kind) != rank || kept_entry(states, h) ||
            !(late ? now - h.t > patience : in_order(held, states, h, now)))
          continue;
        s.release = static_cast<int>(i);
        s.late = late;
        // What one look at waitpid collected came in an order it does not
        // keep: the others of its batch that may go now go with it. And
        // deliveries and ends let go one after another happen in the order
        // the kernel runs them: all that may go go as one step.
        for (size_t j = 0; rank < 2 && j < held.size(); j++)
          if (j != i && rank_of(held[j].kind) == rank && (rank == 1 || held[j].batch == h.batch) &&
              (late || in_order(held, states, held[j], now)))
            s.together.push_back(static_cast<int>(j));
        // Returns from calls that slept, held at once: nothing tells which
        // came first (two writers' opens, woken by one reader's).
        if (slept_exit(states, h))
          for (size_t j = 0; j < held.size(); j++)
            if (j != i && slept_exit(states, held[j]) && (late || in_order(held, states, held[j], now)) &&
                std::find(s.together.begin(), s.together.end(), static_cast<int>(j)) == s.together.end())
              s.together.push_back(static_cast<int>(j));
        // A return and the wake-up it raced.
        auto it = states.find(h.pid);
        if (h.kind == stop_kind::exit && it != states.end() && it->second.races != 0) {
          int j = held_exit(held, it->second.races);
          if (j >= 0 && std::find(s.together.begin(), s.together.end(), j) == s.together.end())
            s.together.push_back(j);
        }
        // What had already happened when it was collected (a return, a
        // fork, an exec) is told before a sleep first seen since: the sleep
        // is told at the next look, which sees it still asleep.
        if (rank == 0)
          s.fell_asleep.clear();
        return s;
      }
  return s;
}

bool fell_asleep(process_state &p) {
  p.asleep = true;
  p.runs_asleep = p.runs;
  bool tell = p.can_sleep && !p.waits_told;
  p.waits_told = p.waits_told || tell;
  return tell;
}

void entered(process_state &p) {
  p.in_call = true;
  p.races = 0;
  p.asleep = p.waits_told = p.begun = false;
  p.runs_asleep = -1;
  p.watched.clear();
}

void let_go(process_state &p, pid_t self, const std::map<pid_t, process_state> &states) {
  entered(p);
  for (const auto &[pid, q] : states)
    if (pid != self && q.in_call && q.asleep && !q.exiting)
      p.watched.push_back({pid, q.runs_asleep});
}

void watch(process_state &p, pid_t self, const std::map<pid_t, process_state> &states,
           const std::vector<held_stop> &held, double now) {
  if (p.watched.empty())
    return;
  bool begun = held_exit(held, self) >= 0 || !p.in_call || (p.runs_at_entry >= 0 && p.runs > p.runs_at_entry);
  std::vector<process_state::sleeper> still;
  for (const process_state::sleeper &w : p.watched) {
    auto it = states.find(w.pid);
    bool woke = it == states.end() || !it->second.in_call || held_exit(held, w.pid) >= 0 ||
                !sleeping(it->second.state, it->second.switches_at_entry, it->second.switches) || it->second.running ||
                (w.runs >= 0 && it->second.runs > w.runs);
    if (!woke) {
      if (!begun)
        still.push_back(w);
      continue;
    }
    // Woken before this call began, or at a look that cannot tell: by this
    // call, unless its own timeout may have ended it by now.
    bool timed_out = it != states.end() && it->second.wakes > 0 && now >= it->second.wakes;
    if ((!begun || timed_out) && p.races == 0 && it != states.end())
      p.races = w.pid;
  }
  p.watched = begun ? std::vector<process_state::sleeper>{} : still;
}

bool dies_of(unsigned long long pending, unsigned long long blocked, unsigned long long ignored,
             unsigned long long caught) {
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  // SIGKILL whatever the masks say; the others by their default action.
  if (pending & bit(SIGKILL))
    return true;
  unsigned long long harmless = bit(SIGCHLD) | bit(SIGCONT) | bit(SIGURG) | bit(SIGWINCH) | bit(SIGSTOP) |
                                bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU);
  return (pending & ~blocked & ~ignored & ~caught & ~harmless) != 0;
}

at_return returned(process_state &p) {
  at_return r;
  r.tell_waits = p.asleep && p.can_sleep && !p.waits_told;
  r.woke = (p.waits_told || r.tell_waits) && !p.dies;
  // The wait told stays told until the next entry: this return closed it.
  p.in_call = p.asleep = false;
  return r;
}

bool needs_dies(const process_state &p) { return p.waits_told || (p.asleep && p.can_sleep); }

} // namespace tracer::order
