// What the runner knows of a scenario at any moment, made only of its
// events: `apply` is the one writer of the model, and the verdicts and the
// step mode read it. Tested alone by feeding it events (model_test.cc).
#pragma once

#include "event.h"
#include "objects.h"

struct scenario_model {
  object_history objects; // the kernel objects now, and every state the kernel lane showed
};

// The model after `e`.
void apply(scenario_model &m, const event &e);
