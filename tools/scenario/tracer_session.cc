// The session's record of events. See tracer_session.h.

#include "tracer_session.h"

#include <algorithm>

#include "tracer_internal.h"

namespace tracer {

void record(session &s, event e) {
  e.t = std::max(clock_now(), s.last_t);
  s.last_t = e.t;
  s.ready.push_back(std::move(e));
}

} // namespace tracer
