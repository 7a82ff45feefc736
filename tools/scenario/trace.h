// The tracer of --trace: strace, run in front of every program the runner
// starts, its output read as it comes and turned into events (the system
// calls, the program's pid, each traced process's end). Its lines arrive a
// little after what they tell of, which the timeline's hold makes up for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "run.h"

// strace and its options, once it has been seen to trace here; else none,
// and `why` says why not.
std::vector<std::string> find_strace(std::string &why);

// A source for one scenario, writing its files under `dir`.
std::unique_ptr<event_source> make_strace_source(const std::vector<std::string> &strace, const std::string &dir);
