// The timeline of one scenario shown to a person, as a labelled log
// (--plain) or as a column per process (--lanes). The display is a function
// of the events (event.h) alone: a further view of the same events needs
// nothing from the sources.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "event.h"

// How the timeline is shown.
struct view {
  bool lanes = false;       // a column per lane, else a labelled log
  bool decode_koi8 = false; // the programs' KOI8-R letters as UTF-8
  int width = 100;          // of the terminal, in columns
  std::vector<std::string> lane_names;
};

// The lanes' heading (nothing for the log).
void show_header(const view &how);
// One event on standard output, as a log row or in its lane.
void show(const view &how, const event &e);
// The words of an event as the log shows them after its label; a line's
// bytes as the program wrote them.
std::string describe(const event &e);
// Bytes a program wrote, made safe for the terminal (control bytes as \xNN)
// and, where asked, with their KOI8-R letters in UTF-8.
std::string printable(const std::string &bytes, bool decode_koi8);
