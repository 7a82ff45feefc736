// The marks of a diagram in SVG, placed row by row: notes, value boxes,
// marks, arrows, bands across every column, lifelines and their ends,
// the columns' headings.

#include <algorithm>
#include <string>
#include <vector>

#include "object_words.h"
#include "page_drawing.h"
#include "page_text.h"

namespace page {

// Takes its width from the last column, so the cast needs at least one column, with positions and
// widths already set. Both arguments are kept by reference and must outlive the drawing;
// begin_life and end_life also write into the cast's columns.
drawing::drawing(cast &cast_, const std::vector<event> &ev) : c(cast_), events(ev) {
  const column &last = c.cols.back();
  width = last.x + last.w / 2 + 10;
  // band never wraps a figure, so the page has to be wide enough for the longest one. The 30
  // covers the 12 from the gutter to the band's first letter and leaves 18 to the page's edge, 14
  // of them inside the box.
  for (const event &e : events)
    if (e.what == event::kind::figure)
      width = std::max(width, gutter + 30 + letters(e.text) * char_width);
}

std::string drawing::title(const event &e, const std::string &what) const {
  // A label that is empty or starts with '[' is not shown as a name, and the pid stands alone.
  // Without a pid the event counts as the runner's, unless the test below gives it to the kernel.
  std::string who = e.pid > 0 ? e.label.empty() || e.label[0] == '[' ? "pid " + std::to_string(e.pid)
                                                                     : e.label + " (pid " + std::to_string(e.pid) + ")"
                              : std::string("the runner");
  if (e.what == event::kind::object_change && e.pid <= 0)
    who = "the kernel";
  std::string s = seconds(e.t) + " s, " + who + ": " + what;
  // The causing call is added only where `what` does not already contain it, so a hover never says
  // it twice.
  if (!e.call.empty() && what.find(cause_call(e)) == std::string::npos)
    s += " [" + cause_call(e) + "]";
  return "<title>" + esc(s) + "</title>";
}

void drawing::advance_to(double t) {
  // The first row has nothing before it: its dt becomes 0 and it moves down by just the fixed 3.
  if (last_t < 0)
    last_t = t;
  double dt = t - last_t;
  // A long pause gets a labelled box instead of space to scale. The 30 added to y is the box's 22
  // with 4 free above and below.
  if (dt > break_after) {
    front += "<g class=\"gap\" data-seconds=\"" + fmt_double("%.3f", dt) + "\"><rect x=\"" +
             fmt_double("%.1f", gutter) + "\" y=\"" + fmt_double("%.1f", y + 4) + "\" width=\"" +
             fmt_double("%.1f", width - gutter) + "\" height=\"22\"/><text x=\"" + fmt_double("%.1f", gutter + 8) +
             "\" y=\"" + fmt_double("%.1f", y + 19) + "\">" + fmt_double("%.2f", dt) +
             " s later: the time between is not to scale</text></g>";
    y += 30;
  } else {
    y += 3 + std::min(dt * pixels_per_s, most_space);
  }
  // Rows whose times read the same to the millisecond share one figure in the gutter, beside the
  // first of them.
  if (seconds(t) != last_label)
    times += "<text class=\"time\" x=\"" + fmt_double("%.1f", gutter - 8) + "\" y=\"" + fmt_double("%.1f", y + 12) +
             "\">" + seconds(t) + "</text>";
  last_label = seconds(t);
  last_t = t;
}

std::string drawing::cols_attr(std::initializer_list<const column *> who) {
  std::string s;
  for (const column *w : who)
    s += (s.empty() ? "" : " ") + w->id;
  return s;
}

// The bar can be drawn only now, when its lower end is known; it goes into `back` so that it lies
// under the marks. A column that is not waiting is left alone, so this may be called for any act.
void drawing::acts(int col, double at) {
  auto it = waiting_since.find(col);
  if (it == waiting_since.end())
    return;
  const column &k = c.cols[col];
  double from = it->second;
  // At least 2 high, so that a wait which ends where it began can still be seen.
  back += "<rect class=\"waiting\" x=\"" + fmt_double("%.1f", k.x - 5) + "\" y=\"" + fmt_double("%.1f", from) +
          "\" width=\"10\" height=\"" + fmt_double("%.1f", std::max(at - from, 2.0)) + "\"><title>" +
          esc(k.name + " sleeps in " + waiting_in[col]) + "</title></rect>";
  // Both maps are cleared together, after waiting_in was read for the hover; otherwise the next
  // act would draw the same wait again.
  waiting_since.erase(it);
  waiting_in.erase(col);
}

void drawing::note(int col, const std::string &text, const std::string &cls, const std::string &tip) {
  note(col, text, cls, tip, text);
}
// Draws at the current y and then moves y below the box, so the calls' order is the order on the
// page. `tip` is put in unescaped and must be finished markup, such as title() returns; the other
// strings are escaped here or, like `cls`, must need no escaping.
void drawing::note(int col, const std::string &text, const std::string &cls, const std::string &tip,
                   const std::string &data, const std::string &gloss) {
  const column &k = c.cols[col];
  // In a column 200 wide the text gets at most 178; the 14 of padding added below makes a box of
  // 192, which leaves 4 free on each side.
  int fit = static_cast<int>((k.w - 22) / char_width);
  auto rows = rows_of(text, fit);
  // Rows from this index on belong to the gloss and get its class.
  size_t own = rows.size();
  if (!gloss.empty())
    for (const auto &r : rows_of(gloss, fit))
      rows.push_back(r);
  double w = 0;
  for (const auto &r : rows)
    w = std::max(w, letters(r) * char_width);
  w += 14;
  double h = static_cast<double>(rows.size()) * line_height + 8;
  double left = k.x - w / 2;
  front += "<g class=\"" + cls + "\" data-col=\"" + k.id + "\" data-name=\"" + esc(k.key()) + "\" data-cols=\"" + k.id +
           "\" data-text=\"" + esc(data) + "\"" + (gloss.empty() ? "" : " data-gloss=\"" + esc(gloss) + "\"") + ">" +
           tip + "<rect x=\"" + fmt_double("%.1f", left) + "\" y=\"" + fmt_double("%.1f", y) + "\" width=\"" +
           fmt_double("%.1f", w) + "\" height=\"" + fmt_double("%.1f", h) + "\" rx=\"4\"/><text x=\"" +
           fmt_double("%.1f", left + 7) + "\" y=\"" + fmt_double("%.1f", y + 15) + "\">";
  // Each row repeats x to return to the left edge, and dy counts from the row before, so only the
  // first has 0.
  for (size_t r = 0; r < rows.size(); r++)
    front += "<tspan x=\"" + fmt_double("%.1f", left + 7) + "\" dy=\"" + (r ? "15" : "0") + "\"" +
             (r >= own ? " class=\"gloss\"" : "") + ">" + esc(rows[r]) + "</tspan>";
  front += "</text></g>";
  y += h + 4;
}

// The text is neither wrapped nor measured, so a long one runs on past its column.
void drawing::mark(int col, const std::string &text, const std::string &cls, const std::string &tip) {
  const column &k = c.cols[col];
  front += "<g class=\"mark " + cls + "\" data-col=\"" + k.id + "\" data-name=\"" + esc(k.key()) + "\" data-cols=\"" +
           k.id + "\" data-text=\"" + esc(text) + "\">" + tip + "<text x=\"" + fmt_double("%.1f", k.x + 9) + "\" y=\"" +
           fmt_double("%.1f", y + 12) + "\">" + esc(text) + "</text><circle cx=\"" + fmt_double("%.1f", k.x) +
           "\" cy=\"" + fmt_double("%.1f", y + 8) + "\" r=\"3\"/></g>";
  y += 18;
}

void drawing::arrow(int from, int to, const std::string &label, const std::string &kind, const std::string &tip) {
  const column &a = c.cols[from], &b = c.cols[to];
  arrows++;
  std::string head = "<g class=\"arrow " + kind + "\" data-kind=\"" + kind + "\" data-from=\"" + esc(a.key()) +
                     "\" data-to=\"" + esc(b.key()) + "\" data-cols=\"" + cols_attr({&a, &b}) + "\">" + tip;
  // The loop leaves 6 right of the lifeline, goes 22 out, 14 down and 20 back, and so ends 8 from
  // it, the same distance as a straight arrow's head.
  if (from == to) {
    double x = a.x + 6, top = y + 6;
    front += head + "<path d=\"M" + fmt_double("%.1f", x) + " " + fmt_double("%.1f", top) + " h22 v14 h-20\"/>" +
             "<text class=\"label\" x=\"" + fmt_double("%.1f", x + 27) + "\" y=\"" + fmt_double("%.1f", top + 11) +
             "\">" + esc(label) + "</text></g>";
    y += 28;
    return;
  }
  // With lifelines at 100 and 300 the line runs from 106 to 292; the other way, from 294 to 108.
  double dir = b.x > a.x ? 1 : -1;
  double x1 = a.x + dir * 6, x2 = b.x - dir * 8, line = y + 17;
  double mid = (a.x + b.x) / 2;
  front += head + "<line x1=\"" + fmt_double("%.1f", x1) + "\" y1=\"" + fmt_double("%.1f", line) + "\" x2=\"" +
           fmt_double("%.1f", x2) + "\" y2=\"" + fmt_double("%.1f", line) + "\"/><text class=\"label\" x=\"" +
           fmt_double("%.1f", mid) + "\" y=\"" + fmt_double("%.1f", line - 5) + "\" text-anchor=\"middle\">" +
           esc(label) + "</text></g>";
  y += 25;
}

void drawing::band(const std::string &text, const std::string &cls, const std::string &tip) {
  double left = gutter + 4, w = width - gutter - 8;
  int fit = static_cast<int>((w - 16) / char_width);
  // A figure's rows line up, letter under letter: never wrapped.
  bool figure = cls == "figure";
  auto rows = figure ? std::vector<std::string>{text} : rows_of(text, fit);
  double h = static_cast<double>(rows.size()) * line_height + 8;
  front += "<g class=\"band " + cls + "\" data-text=\"" + esc(text) + "\">" + tip + "<rect x=\"" +
           fmt_double("%.1f", left) + "\" y=\"" + fmt_double("%.1f", y) + "\" width=\"" + fmt_double("%.1f", w) +
           "\" height=\"" + fmt_double("%.1f", h) + "\" rx=\"3\"/><text x=\"" + fmt_double("%.1f", left + 8) +
           "\" y=\"" + fmt_double("%.1f", y + 15) + "\">";
  for (size_t r = 0; r < rows.size(); r++)
    front += "<tspan x=\"" + fmt_double("%.1f", left + 8) + "\" dy=\"" + (r ? "15" : "0") + "\">" + esc(rows[r]) +
             "</tspan>";
  front += "</text></g>";
  // Figures get no space after them, so the rows of one drawn in succession join into a single
  // block.
  y += h + (figure ? 0 : 4);
}

// A negative `from` means not yet begun. A later call keeps the first start but puts the column
// back among the living.
void drawing::begin_life(int col) {
  column &k = c.cols[col];
  if (k.from < 0)
    k.from = y;
  alive.insert(col);
}

// A column that was never begun starts here too, so its lifeline has no length. The cross is
// centred on the current y, which does not move: the caller makes any room it needs.
void drawing::end_life(int col) {
  column &k = c.cols[col];
  if (k.from < 0)
    k.from = y;
  k.to = y;
  alive.erase(col);
  front += "<path class=\"end\" d=\"M" + fmt_double("%.1f", k.x - 6) + " " + fmt_double("%.1f", y - 6) +
           " l12 12 m0 -12 l-12 12\"/>";
}

// A separate SVG that uses the same column centres as the diagram; given the drawing's width, its
// headings stand exactly over the lifelines.
std::string heading_svg(const cast &c, double width) {
  std::string s = "<svg class=\"heads\" width=\"" + fmt_double("%.0f", width) + "\" height=\"46\" viewBox=\"0 0 " +
                  fmt_double("%.0f", width) + " 46\">";
  s += "<text class=\"time\" x=\"" + fmt_double("%.1f", gutter - 8) + "\" y=\"27\">s</text>";
  for (const auto &k : c.cols) {
    const char *kind = k.kind == column::role::runner    ? "runner"
                       : k.kind == column::role::process ? "process"
                                                         : "object";
    s += "<g class=\"head " + std::string(kind) + "\" data-col=\"" + k.id + "\" data-kind=\"" + kind +
         "\" data-name=\"" + esc(k.key()) + "\"" +
         (k.pid > 0 ? " data-pid=\"" + std::to_string(k.pid) + "\"" : std::string()) + "><title>" +
         esc(k.name + ", " + k.sub + " (a click picks out what it did)") + "</title><rect x=\"" +
         fmt_double("%.1f", k.x - k.w / 2 + 5) + "\" y=\"3\" width=\"" + fmt_double("%.1f", k.w - 10) +
         "\" height=\"40\" rx=\"6\"/><text class=\"name\" x=\"" + fmt_double("%.1f", k.x) +
         "\" y=\"19\" text-anchor=\"middle\">" + esc(k.name) + "</text><text class=\"sub\" x=\"" +
         fmt_double("%.1f", k.x) + "\" y=\"35\" text-anchor=\"middle\">" + esc(k.sub) + "</text></g>";
  }
  return s + "</svg>";
}

} // namespace page
