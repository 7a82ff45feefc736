// The timeline drawn for a browser (--html): one HTML page that needs
// nothing from a network, with a sequence diagram per scenario: a column per
// process and per kernel object, time downwards, each printed line a note in
// its writer's column, arrows for what passes from one to another. Like the
// log and the lanes it is a function of the recorded events alone.
#pragma once

#include <string>
#include <vector>

#include "timeline.h"

// One scenario as the page shows it.
struct drawn_scenario {
  std::string name;                 // as the command line names it
  std::string title;                // what it shows, as --list says
  std::vector<std::string> by_hand; // the commands a person types instead
  std::vector<event> events;        // every event of its run, in the order of their time
  bool as_expected = true;
  bool finished = true; // else stopped before its end (a signal, q in --step)
};

// The whole page. `how_seen` says once where the events came from (the
// runner's tracer, or the sampler's looks), as the legend's last words.
std::string html_page(const std::vector<drawn_scenario> &scenarios, const std::string &how_seen);
