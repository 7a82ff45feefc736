// The lab's scenarios, in the order of building: each a short script that
// starts the programs as a person would, waits for what they do, and judges
// it.
#pragma once

#include <string>
#include <vector>

#include "run.h"

// The scenario that has the order `name` of --order, or none.
const scenario *scenario_with_order(const std::string &name);

const std::vector<scenario> &scenarios();
