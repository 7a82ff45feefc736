// The sampler: an event source that looks, every round of the run's loop
// (a millisecond), at the kernel objects and at every live process in
// /proc. What happens between two looks it does not see; an exact tracer
// sees more, and the sampler stays as the fallback where none can run.
#pragma once

#include <memory>

#include "run.h"

std::unique_ptr<event_source> make_sampler();

// One look at the kernel objects: each change since the last is posted.
// Also the run's last look, whatever the source.
void look_at_objects(scenario_run &run);

// One look at every live process: its name (an exec changes it), its parent
// (an orphan's changes), its nice value, the call it sleeps in, its new
// children, its end where the runner is not the one to collect it.
void look_at_processes(scenario_run &run);
