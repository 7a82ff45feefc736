// The session's record of events. See tracer_session.h.

#include "tracer_session.h"

#include <algorithm>

#include "tracer_internal.h"

namespace tracer {

namespace {

// The count so far of `t`'s failing call, as an event; the count starts again.
event repeats_of(tracee &t) {
  event e;
  e.what = event::repeated;
  e.pid = t.pid;
  e.text = t.repeat_text;
  e.count = t.repeats;
  e.since = t.repeat_since;
  t.repeats = 0;
  return e;
}

void push(session &s, event e) {
  e.t = std::max(clock_now(), s.last_t);
  s.last_t = e.t;
  e.together = s.together;
  s.ready.push_back(std::move(e));
}

} // namespace

void tell_repeats(session &s, tracee &t) {
  if (t.repeats > 0)
    push(s, repeats_of(t));
}

void tell_all_repeats(session &s) {
  for (auto &[pid, t] : s.tracees)
    tell_repeats(s, t);
}

void record(session &s, event e) {
  // Another process's run of failing calls came before this: told first,
  // so far (only one traced call runs at a time), and counted on after.
  for (auto &[pid, t] : s.tracees)
    if (pid != e.pid && t.repeats > 0)
      push(s, repeats_of(t));
  push(s, std::move(e));
}

} // namespace tracer
