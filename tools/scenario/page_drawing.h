// One diagram's SVG, built top to bottom from its events: page_svg.cc draws
// the marks where they go, page_diagram.cc says which marks each event makes.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "page_columns.h"
#include "timeline.h"

namespace page {

// The lifelines and waits go under everything else, drawn once their ends
// are known.
struct drawing {
  cast &c;
  const std::vector<event> &events;
  double y = 10;
  double last_t = -1;
  std::string last_label;
  double width = 0;
  std::string back, front, times;
  std::map<int, double> waiting_since; // column -> y where its wait began
  std::map<int, std::string> waiting_in;
  std::map<std::string, std::pair<int, double>> last_change; // object -> (column, t)
  std::map<pid_t, int> waited_by;                            // child pid -> the column whose wait took its status
  std::set<int> alive;
  std::map<size_t, size_t> delivery_of; // a signal_taken -> the signal_sent it delivers
  std::set<size_t> delivered;           // the signal_sent with a delivery on the record
  int arrows = 0;

  drawing(cast &cast_, const std::vector<event> &ev);
  // Every event, then the waits and lifelines still open at the end.
  void all();

  // --- the marks (page_svg.cc) ---

  // An element's hover: when, who, what.
  std::string title(const event &e, const std::string &what) const;
  // The vertical space that stands for the time since the last row.
  void advance_to(double t);
  static std::string cols_attr(std::initializer_list<const column *> who);
  // What a column did ends its wait: it runs again.
  void acts(int col, double at);
  // A note in a column: `text` as shown; `data`, what the page's readers
  // find in data-text.
  void note(int col, const std::string &text, const std::string &cls, const std::string &tip);
  // `gloss`: the text in English, where it is Russian, in rows under it.
  void note(int col, const std::string &text, const std::string &cls, const std::string &tip, const std::string &data,
            const std::string &gloss = "");
  // A dot and words beside a column's lifeline.
  void mark(int col, const std::string &text, const std::string &cls, const std::string &tip);
  // From one column to another, or a loop back to the same one.
  void arrow(int from, int to, const std::string &label, const std::string &kind, const std::string &tip);
  // A row across every column: the runner's remark, a figure, a verdict.
  void band(const std::string &text, const std::string &cls, const std::string &tip);
  void begin_life(int col);
  void end_life(int col);

  // --- what each event draws (page_diagram.cc) ---

  std::vector<int> members_of(pid_t group) const;
  void one(size_t i);
  void started(const event &e, int who);
  void ended(const event &e, int who);
  void signal_sent(size_t i, const event &e, int who);
  void signal_taken(size_t i, int who);
  void call(size_t i, int who);
  bool drawn_elsewhere(size_t i, const std::string &name) const;
  void changed(const event &e, int who);
  void wait_ends(const event &e, int who);
  void burst(size_t from, size_t to);
};

// The row of the columns' headings, which stays in sight as the page scrolls.
std::string heading_svg(const cast &c, double width);
// A scenario's diagram: the headings and the SVG of its events.
std::string diagram(const std::vector<event> &events);

} // namespace page
