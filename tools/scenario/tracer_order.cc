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

bool slept_by_return(long at_entry, long at_return) { return at_return - at_entry >= 2; }

namespace {

bool is_held(const std::vector<held_stop> &held, pid_t pid) {
  return std::any_of(held.begin(), held.end(), [&](const held_stop &h) { return h.pid == pid; });
}

bool asleep_now(const process_state &p) { return sleeping(p.state, p.switches_at_entry, p.switches); }

// Whether another process's traced call is under way: running in the
// kernel, or woken from its sleep and not yet returned, or an end not yet
// reaped.
bool running_call(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, pid_t except) {
  for (const auto &[pid, p] : states) {
    if (pid == except)
      continue;
    if (p.exiting)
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
  }
  return false;
}

bool may_go(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, const held_stop &h,
            double now) {
  auto it = states.find(h.pid);
  bool known = it != states.end();
  bool late = now - h.t > patience;
  switch (h.kind) {
  case stop_kind::entry:
    if (known && it->second.kept)
      return false;
    if (!known || it->second.unread || it->second.lets_go)
      return true;
    return late || !running_call(held, states, h.pid);
  case stop_kind::exit:
    // The call's own return is the one under way; a call that slept was
    // woken by another's, which comes first.
    if (!known || it->second.unread || !it->second.asleep)
      return true;
    return late || !running_call(held, states, h.pid);
  case stop_kind::signal:
  case stop_kind::exit_event:
    return late || !running_call(held, states, h.pid);
  case stop_kind::job_stop:
    // A new child waits until its parent's fork is told.
    return known ? it->second.announced || !it->second.fresh || late : late;
  default:
    return true;
  }
}

} // namespace

step next(const std::vector<held_stop> &held, const std::map<pid_t, process_state> &states, double now) {
  step s;
  for (const auto &[pid, p] : states)
    if (p.in_call && !p.asleep && !p.exiting && !is_held(held, pid) && asleep_now(p))
      s.fell_asleep.push_back(pid);
  for (bool entries : {false, true})
    for (size_t i = 0; i < held.size(); i++)
      if ((held[i].kind == stop_kind::entry) == entries && may_go(held, states, held[i], now)) {
        s.release = static_cast<int>(i);
        return s;
      }
  return s;
}

bool fell_asleep(process_state &p) {
  p.asleep = true;
  bool tell = p.can_sleep && !p.waits_told;
  p.waits_told = p.waits_told || tell;
  return tell;
}

void entered(process_state &p) {
  p.in_call = true;
  p.asleep = p.waits_told = false;
}

at_return returned(process_state &p) {
  at_return r;
  r.tell_waits = p.asleep && p.can_sleep && !p.waits_told;
  r.woke = p.waits_told || r.tell_waits;
  // The wait told stays told until the next entry: this return closed it.
  p.in_call = p.asleep = false;
  return r;
}

} // namespace tracer::order
