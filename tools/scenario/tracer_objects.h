// The kernel objects the tracer watches: read while the process that may
// have changed them is held, and told once per change. Private to the
// tracer.
#pragma once

#include <sys/types.h>

#include "tracer_session.h"

namespace tracer {

// After pid's call `t` returned, pid still held: the objects the call names
// are watched from now on, and every watched object that changed is told,
// with its cause.
void look_after_call(session &s, pid_t pid, const tracee &t);
// After pid was reaped: what its end changed (its semaphore adjustments
// applied, its attachments released).
void look_after_end(session &s, pid_t pid);

} // namespace tracer
