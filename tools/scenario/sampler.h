// The sampler: an event source that looks, every round of the run's loop,
// at the kernel objects and at every live process in /proc: every
// millisecond while anything runs, less often while every process sleeps
// in a call (see sampler.cc). What happens between two looks it does not
// see; an exact tracer sees more, and the sampler stays as the fallback
// where none can run.
#pragma once

#include <memory>

#include "run.h"

std::unique_ptr<event_source> make_sampler();

// One look at the kernel objects: each change since the last is posted.
// Also the run's last look, whatever the source.
void look_at_objects(scenario_run &run);
