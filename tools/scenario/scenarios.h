// The lab's scenarios, in the order of building: each a short script that
// starts the programs as a person would, waits for what they do, and judges
// it.
#pragma once

#include <vector>

#include "run.h"

const std::vector<scenario> &scenarios();
