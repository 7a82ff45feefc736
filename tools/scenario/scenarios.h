// The lab's scenarios, in the order of building: each a short script that
// starts the programs as a person would, waits for what they do, and judges
// it.
#pragma once

#include <string>
#include <vector>

struct scenario_run;

struct scenario {
  const char *name;
  const char *what;                   // its line in --list
  std::vector<std::string> lanes;     // one per process it starts
  std::vector<const char *> programs; // it needs in the working directory
  std::vector<const char *> by_hand;  // the commands a person types
  double seconds;                     // its deadline
  void (*script)(scenario_run &run);
  // The orders of --order it can show, each with its line in --list: one
  // outcome of those the kernel allows, made by holding a process.
  std::vector<std::pair<const char *, const char *>> orders = {};
};

// The scenario that has the order `name` of --order, or none.
const scenario *scenario_with_order(const std::string &name);

const std::vector<scenario> &scenarios();
