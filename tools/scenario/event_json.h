// The run's events as JSON (--json FILE): one object per line, each event
// with its scenario's name and the fields of its kind, as tools/scenario.1
// documents them. For other tools and the runner's own tests, which read
// typed events instead of parsing the log.
#pragma once

#include <string>
#include <vector>

#include "event.h"

// One event as a line of JSON, without the newline.
std::string json_line(const std::string &scenario, const event &e);
