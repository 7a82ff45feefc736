// The session's record of events. See tracer_session.h.

#include "tracer_session.h"

#include <algorithm>

#include "tracer_internal.h"

namespace tracer {

void tell_repeats(session &s, tracee &t) {
  int n = t.repeats;
  t.repeats = 0;
  if (n == 0)
    return;
  event e;
  e.what = event::repeated;
  e.pid = t.pid;
  e.text = t.repeat_text;
  e.count = n;
  e.since = t.repeat_since;
  record(s, e);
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
      tell_repeats(s, t);
  e.t = std::max(clock_now(), s.last_t);
  s.last_t = e.t;
  e.together = s.together;
  s.ready.push_back(std::move(e));
}

} // namespace tracer
