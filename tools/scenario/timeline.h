// The timeline of one scenario shown to a person, as a labelled log
// (--plain) or as a column per process (--lanes). The display is a function
// of the events (event.h) alone: a further view of the same events needs
// nothing from the sources.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "event.h"

// How the timeline is shown.
struct view {
  bool lanes = false;       // a column per lane, else a labelled log
  bool decode_koi8 = false; // the programs' KOI8-R letters as UTF-8
  int width = 100;          // of the terminal, in columns
  std::vector<std::string> lane_names;
  // Lanes: the events shown since the last flush_lanes, waiting to be laid
  // out, as each lane's width is what it holds.
  std::vector<event> pending;
  // Lanes of their own, beside those named: a thread's (where its process
  // has more than one), by its thread id, and a pipe's, by its lane's name;
  // kept from one flush to the next.
  std::map<pid_t, std::string> thread_lanes;
  std::vector<std::string> pipe_lanes;
};

// The lanes' heading (nothing for the log; the lanes print theirs as they
// are laid out).
void show_header(const view &how);
// One event on standard output, as a log row; in lanes, kept for flush_lanes.
void show(view &how, const event &e);
// The lanes of the events kept: a lane for each that holds any, each as wide
// as its widest text where the terminal has room (and no narrower than its
// longest word, where it has room for that), under a heading of their names.
void flush_lanes(view &how);
// The words of an event as the log shows them after its label; a line's
// bytes as the program wrote them.
std::string describe(const event &e);
// Bytes a program wrote, made safe for the terminal (control bytes as \xNN)
// and, where asked, with their KOI8-R letters in UTF-8.
std::string printable(const std::string &bytes, bool decode_koi8);
