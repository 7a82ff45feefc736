// The tracer (tracer.h) as a scenario's event source: every program the
// runner starts is traced from its exec on, and what the tracer records
// becomes the timeline, the processes' lines and ends, and the objects'
// history.
#pragma once

#include <memory>
#include <string>

#include "run.h"

// Why the runner cannot trace here, or "" when it can: asked once, before
// the first scenario.
std::string why_untraced();

// A source for one scenario; with `show_calls`, the system calls are
// events of the timeline too (--trace).
std::unique_ptr<event_source> make_tracer_source(bool show_calls);
