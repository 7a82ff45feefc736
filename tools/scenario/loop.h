// The loop of one scenario's run: its working directory of links to the
// programs, the rounds that wait on its processes and ask the source, and
// the end that leaves nothing behind.
#pragma once

#include <functional>
#include <string>

#include "run.h"

// One round: wait up to `ms` for output, then ask every source once.
void tick(scenario_run &run, int ms);
// Runs the timeline until `done` holds; at `seconds` or the scenario's
// deadline it says what it waited for, as a failed check, and gives up.
bool until(scenario_run &run, const std::function<bool()> &done, double seconds, const std::string &what);

// Runs one scenario in a working directory of its own and says how it went.
bool run_scenario(const scenario &sc, const settings &config);
