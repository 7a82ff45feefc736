// Classroom mode (--step): before each step a person would take by hand the
// runner stops, says what has just happened and what to look at, with the
// commands that show it from a second terminal, and goes on with Enter; q
// ends the scenario, leaving nothing behind.
#pragma once

#include <string>
#include <vector>

struct scenario_run;

struct pause_point {
  std::string happened;              // what the processes have done so far
  std::string look;                  // what the commands show now
  std::vector<std::string> commands; // for a second terminal; see in_namespace
  std::string next;                  // the step the runner takes on Enter
  std::vector<int> running = {};     // pids the commands show running: untraced meanwhile
};

// Under --step, the stop: true to go on, false once q, the end of the input
// or a signal ended the scenario (the script then returns). The processes
// run on while it waits, and what they do is shown as it comes. Without
// --step, true at once.
bool stop_before(scenario_run &run, const pause_point &p);

// Under --step, the last stop, once the scenario's script is over: what is
// left before the runner removes it.
void stop_at_end(scenario_run &run);

// `command` as a second terminal runs it in the scenario's IPC namespace:
// through nsenter into the runner's, where the runner has one of its own.
std::string in_namespace(const scenario_run &run, const std::string &command);
