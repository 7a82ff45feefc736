// The page: each scenario's events laid out as a sequence diagram in SVG,
// placed by this code (the notes are in a monospace font, so their widths
// are known here), with a style sheet for light and dark and a few lines of
// script that pick out one column's doings on a click.
//
// An arrow is drawn only where the events say what passed: the runner's
// start of a program, a fork, an exec, a signal at each delivery the events
// record with its sender (where none is recorded, at the kill: to the
// process, or to every member of the group alive then), an end and the wait
// that took its status, an object changed by a process's call the event
// names, a blocking call that returned on an object, and (--trace) a call
// that went through an object without changing what the events show.

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "page.h"
#include "sandbox/status.h"

namespace {

// --- text ---

std::string fmt_double(const char *f, double v) {
  char buf[64];
  (void)snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Text for HTML and SVG, inside elements and attributes alike.
std::string esc(const std::string &s) {
  std::string r;
  for (char c : s) {
    switch (c) {
    case '&':
      r += "&amp;";
      break;
    case '<':
      r += "&lt;";
      break;
    case '>':
      r += "&gt;";
      break;
    case '"':
      r += "&quot;";
      break;
    default:
      r += c;
    }
  }
  return r;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Letters, not bytes: every letter takes one place in the monospace font.
int letters(const std::string &s) {
  int n = 0;
  for (char c : s)
    n += !continuation(c);
  return n;
}

std::string expand_tabs(const std::string &s) {
  std::string r;
  int col = 0;
  for (char c : s) {
    if (c == '\t') {
      do
        r += ' ';
      while (++col % 8);
      continue;
    }
    r += c;
    col += !continuation(c);
  }
  return r;
}

// The byte at which letter `n` begins.
size_t byte_of_letter(const std::string &s, int n) {
  size_t b = 0;
  for (int k = 0; b < s.size(); b++)
    if (!continuation(s[b]) && k++ == n)
      break;
  return b;
}

// Rows of at most `width` letters, broken at the last blank that fits.
std::vector<std::string> wrap(std::string s, int width) {
  std::vector<std::string> rows;
  width = std::max(width, 4);
  while (letters(s) > width) {
    size_t cut = byte_of_letter(s, width);
    size_t blank = s[cut] == ' ' ? cut : s.rfind(' ', cut);
    if (blank == std::string::npos || blank == 0 || letters(s.substr(0, blank)) < width / 3) {
      rows.push_back(s.substr(0, cut));
      s.erase(0, cut);
      continue;
    }
    rows.push_back(s.substr(0, blank));
    s.erase(0, blank + 1);
  }
  rows.push_back(s);
  return rows;
}

// A program's bytes as a person reads them: KOI8-R letters in UTF-8.
std::string readable(const std::string &bytes) { return expand_tabs(printable(bytes, /* decode_koi8 */ true)); }

std::string seconds(double t) { return fmt_double("%.3f", t); }

// --- the columns ---

const double gutter = 62;        // the time scale, at the left
const double char_width = 7.23;  // of the 12 px monospace font
const double line_height = 15;   // of its rows
const int widest_note = 42;      // letters in a row of a note, at most
const int widest_state = 30;     // and of an object's value
const double break_after = 0.4;  // seconds of quiet drawn as a break
const double pixels_per_s = 150; // below that, to scale
const double most_space = 34;    // the longest gap drawn to scale

struct column {
  enum class role { runner, process, object };
  role kind = role::process;
  std::string id;   // "c3": the page's name for it
  std::string name; // its heading: the program, or the object
  std::string sub;  // under the heading: the pid, or what the object is
  pid_t pid = 0;
  std::string object;
  int parent = 0; // the column of its parent; 0, the runner
  pid_t group = 0;
  int widest = 0; // letters in its widest text
  double x = 0, w = 0;
  double from = -1, to = -1; // its lifeline

  // Its name in the page's data: an object's short name ("sem"), else its heading.
  std::string key() const { return kind == role::object ? object : name; }
};

std::string object_heading(const std::string &object, std::string &sub) {
  if (object == "sem") {
    sub = "key 75";
    return "semaphore set";
  }
  if (object == "shm") {
    sub = "key 75";
    return "shared segment";
  }
  if (object == "msg") {
    sub = "key 75";
    return "message queue";
  }
  if (object == "fifo") {
    sub = "./fifo";
    return "named pipe";
  }
  sub = "a file, ./" + object;
  return object;
}

// Who is who: a column per process and per object, in the order they first
// appear, after the runner's, and for every event the column that did it.
struct cast {
  std::vector<column> cols;
  std::map<pid_t, int> by_pid;
  std::map<std::string, int> by_object;
  std::vector<int> actor; // per event

  int add(column c) {
    c.id = "c" + std::to_string(cols.size());
    cols.push_back(c);
    return static_cast<int>(cols.size()) - 1;
  }

  int of_pid(pid_t pid, const event &e) {
    if (pid <= 0)
      return 0;
    auto it = by_pid.find(pid);
    if (it != by_pid.end())
      return it->second;
    column c;
    c.pid = pid;
    c.group = pid;
    c.name = e.pid == pid && !e.label.empty() && e.label[0] != '[' ? e.label : "pid " + std::to_string(pid);
    return by_pid[pid] = add(c);
  }

  int of_object(const std::string &object) {
    auto it = by_object.find(object);
    if (it != by_object.end())
      return it->second;
    column c;
    c.kind = column::role::object;
    c.object = object;
    c.name = object_heading(object, c.sub);
    c.widest = letters(c.name);
    return by_object[object] = add(c);
  }

  int find_object(const std::string &object) const {
    auto it = by_object.find(object);
    return it == by_object.end() ? -1 : it->second;
  }
};

// The object a blocking call waits on, where the event does not name it.
std::string object_of_call(const std::string &call) {
  if (call == "semop")
    return "sem";
  if (call == "msgrcv" || call == "msgsnd")
    return "msg";
  if (call == "open")
    return "fifo";
  return "";
}

// A system call by the name a person uses: the C library's semop is
// semtimedop, its open openat.
std::string person_name(const std::string &call) {
  static const std::pair<const char *, const char *> names[] = {{"semtimedop", "semop"},
                                                                {"openat", "open"},
                                                                {"mknodat", "mknod"},
                                                                {"wait4", "wait"},
                                                                {"clock_nanosleep", "sleep"}};
  for (const auto &[kernel, person] : names)
    if (call == kernel)
      return person;
  return call;
}

// The object a system call goes through, by its name (and for an open, its
// file).
std::string object_of_syscall(const std::string &call, const std::string &text) {
  for (const char *k : {"sem", "msg", "shm"})
    if (call.compare(0, 3, k) == 0)
      return k;
  if (call == "mknod" || (call == "open" && text.find("\"fifo\"") != std::string::npos))
    return "fifo";
  return "";
}

// The text a value box shows: the values, as few words as say them (the
// whole of `text`, with the cause, is the box's hover).
std::string state_text(const event &e) {
  if (e.values.empty())
    return e.text.find("removed") != std::string::npos ? "removed" : "gone";
  std::string v;
  if (e.object == "sem") {
    for (long x : e.values)
      v += (v.empty() ? "" : " ") + std::to_string(x);
  } else if (e.object == "msg") {
    v = std::to_string(e.values[0]) + (e.values[0] == 1 ? " message" : " messages");
  } else if (e.object == "shm") {
    v = std::to_string(e.values[0]) + " attached";
    if (e.text.find("off the key") != std::string::npos)
      v += ", off the key";
  } else if (e.object == "fifo") {
    // "fifo prw-r--r-- ...": the listing's mode.
    v = e.text.substr(0, e.text.find(' ', 5)).substr(e.text.compare(0, 5, "fifo ") == 0 ? 5 : 0);
  } else {
    v = std::to_string(e.values[0]) + " bytes";
  }
  return e.text.find("made under key") != std::string::npos ? "made: " + v : v;
}

cast cast_of(const std::vector<event> &events) {
  cast c;
  column runner;
  runner.kind = column::role::runner;
  runner.name = "runner";
  runner.sub = "in your place";
  runner.widest = 12;
  c.add(runner);
  for (const event &e : events) {
    int who = 0;
    switch (e.what) {
    case event::kind::started: {
      column p;
      p.pid = e.pid;
      p.group = e.peer ? e.peer : e.pid;
      p.name = !e.label.empty() ? e.label : e.text.substr(0, e.text.find(' '));
      who = c.add(p);
      if (e.pid > 0)
        c.by_pid[e.pid] = who;
      break;
    }
    case event::kind::forked: {
      who = c.of_pid(e.pid, e);
      if (!c.by_pid.count(e.peer)) {
        column kid;
        kid.pid = e.peer;
        kid.parent = who;
        kid.group = c.cols[who].group;
        kid.name = c.cols[who].name;
        kid.sub = "forked by " + std::to_string(e.pid);
        c.by_pid[e.peer] = c.add(kid);
      }
      break;
    }
    case event::kind::execed:
      who = c.of_pid(e.pid, e);
      c.cols[who].name = e.text;
      break;
    case event::kind::object_change:
      c.of_object(e.object);
      who = c.of_pid(e.pid, e);
      break;
    case event::kind::call:
      if (!e.object.empty())
        c.of_object(e.object);
      who = c.of_pid(e.pid, e);
      break;
    default:
      who = c.of_pid(e.pid, e);
    }
    // A child the sampler found had often run its exec already: its
    // events carry the name the kernel gave it at the first look.
    if (who > 0 && e.pid == c.cols[who].pid && !e.label.empty() && e.label[0] != '[' && e.label != "?" &&
        e.what != event::kind::started && c.cols[who].parent != 0 && e.label != c.cols[who].name &&
        c.cols[c.cols[who].parent].name != e.label)
      c.cols[who].name = e.label;
    c.actor.push_back(who);
  }
  for (auto &col : c.cols)
    col.widest = std::max(col.widest, letters(col.name) + 2);
  // The widest text each column shows decides its width.
  for (size_t i = 0; i < events.size(); i++) {
    const event &e = events[i];
    int n = 0, where = c.actor[i];
    if (e.what == event::kind::line)
      n = letters(readable(e.text));
    else if (e.what == event::kind::object_change) {
      where = c.by_object[e.object];
      n = letters(state_text(e));
    }
    if (where > 0)
      c.cols[where].widest = std::max(c.cols[where].widest, std::min(n, widest_note));
  }
  double x = gutter;
  for (auto &col : c.cols) {
    // The heading's second line, in a smaller sans-serif font, fits too.
    std::string sub = col.sub.empty() ? "pid 0000000" : "pid 0000000, " + col.sub;
    if (col.kind == column::role::process)
      col.widest = std::max(col.widest, letters(sub) * 7 / 8 + 1);
    double least = col.kind == column::role::runner ? 130 : 150;
    int most = col.kind == column::role::object ? widest_state : widest_note;
    col.w = std::clamp(std::min(col.widest, most) * char_width + 26, least, most * char_width + 26);
    col.x = x + col.w / 2;
    x += col.w;
    if (col.kind == column::role::process && col.sub.empty())
      col.sub = col.pid > 0 ? "pid " + std::to_string(col.pid) : "pid not known";
    else if (col.kind == column::role::process)
      col.sub = "pid " + std::to_string(col.pid) + ", " + col.sub;
  }
  return c;
}

// --- drawing ---

// One diagram's SVG, built top to bottom; the lifelines and waits go under
// everything else, drawn once their ends are known.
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

  drawing(cast &cast_, const std::vector<event> &ev) : c(cast_), events(ev) {
    const column &last = c.cols.back();
    width = last.x + last.w / 2 + 10;
    for (const event &e : events)
      if (e.what == event::kind::figure)
        width = std::max(width, gutter + 30 + letters(e.text) * char_width);
  }

  std::string title(const event &e, const std::string &what) const {
    std::string who = e.pid > 0 ? e.label.empty() || e.label[0] == '['
                                      ? "pid " + std::to_string(e.pid)
                                      : e.label + " (pid " + std::to_string(e.pid) + ")"
                                : std::string("the runner");
    if (e.what == event::kind::object_change && e.pid <= 0)
      who = "the kernel";
    std::string s = seconds(e.t) + " s, " + who + ": " + what;
    if (!e.call.empty() && what.find(e.call) == std::string::npos)
      s += " [" + e.call + "]";
    return "<title>" + esc(s) + "</title>";
  }

  // The vertical space that stands for the time since the last row.
  void advance_to(double t) {
    if (last_t < 0)
      last_t = t;
    double dt = t - last_t;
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
    if (seconds(t) != last_label)
      times += "<text class=\"time\" x=\"" + fmt_double("%.1f", gutter - 8) + "\" y=\"" + fmt_double("%.1f", y + 12) +
               "\">" + seconds(t) + "</text>";
    last_label = seconds(t);
    last_t = t;
  }

  static std::string cols_attr(std::initializer_list<const column *> who) {
    std::string s;
    for (const column *w : who)
      s += (s.empty() ? "" : " ") + w->id;
    return s;
  }

  // What a column did ends its wait: it runs again.
  void acts(int col, double at) {
    auto it = waiting_since.find(col);
    if (it == waiting_since.end())
      return;
    const column &k = c.cols[col];
    double from = it->second;
    back += "<rect class=\"waiting\" x=\"" + fmt_double("%.1f", k.x - 5) + "\" y=\"" + fmt_double("%.1f", from) +
            "\" width=\"10\" height=\"" + fmt_double("%.1f", std::max(at - from, 2.0)) + "\"><title>" +
            esc(k.name + " sleeps in " + waiting_in[col]) + "</title></rect>";
    waiting_since.erase(it);
    waiting_in.erase(col);
  }

  // `text` as shown; `data`, what the page's readers find in data-text.
  void note(int col, const std::string &text, const std::string &cls, const std::string &tip) {
    note(col, text, cls, tip, text);
  }
  void note(int col, const std::string &text, const std::string &cls, const std::string &tip, const std::string &data) {
    const column &k = c.cols[col];
    int fit = static_cast<int>((k.w - 22) / char_width);
    auto rows = wrap(text, fit);
    double w = 0;
    for (const auto &r : rows)
      w = std::max(w, letters(r) * char_width);
    w += 14;
    double h = static_cast<double>(rows.size()) * line_height + 8;
    double left = k.x - w / 2;
    front += "<g class=\"" + cls + "\" data-col=\"" + k.id + "\" data-name=\"" + esc(k.key()) + "\" data-cols=\"" +
             k.id + "\" data-text=\"" + esc(data) + "\">" + tip + "<rect x=\"" + fmt_double("%.1f", left) + "\" y=\"" +
             fmt_double("%.1f", y) + "\" width=\"" + fmt_double("%.1f", w) + "\" height=\"" + fmt_double("%.1f", h) +
             "\" rx=\"4\"/><text x=\"" + fmt_double("%.1f", left + 7) + "\" y=\"" + fmt_double("%.1f", y + 15) + "\">";
    for (size_t r = 0; r < rows.size(); r++)
      front += "<tspan x=\"" + fmt_double("%.1f", left + 7) + "\" dy=\"" + (r ? "15" : "0") + "\">" + esc(rows[r]) +
               "</tspan>";
    front += "</text></g>";
    y += h + 4;
  }

  void mark(int col, const std::string &text, const std::string &cls, const std::string &tip) {
    const column &k = c.cols[col];
    front += "<g class=\"mark " + cls + "\" data-col=\"" + k.id + "\" data-name=\"" + esc(k.key()) + "\" data-cols=\"" +
             k.id + "\" data-text=\"" + esc(text) + "\">" + tip + "<text x=\"" + fmt_double("%.1f", k.x + 9) +
             "\" y=\"" + fmt_double("%.1f", y + 12) + "\">" + esc(text) + "</text><circle cx=\"" +
             fmt_double("%.1f", k.x) + "\" cy=\"" + fmt_double("%.1f", y + 8) + "\" r=\"3\"/></g>";
    y += 18;
  }

  void arrow(int from, int to, const std::string &label, const std::string &kind, const std::string &tip) {
    const column &a = c.cols[from], &b = c.cols[to];
    arrows++;
    std::string head = "<g class=\"arrow " + kind + "\" data-kind=\"" + kind + "\" data-from=\"" + esc(a.key()) +
                       "\" data-to=\"" + esc(b.key()) + "\" data-cols=\"" + cols_attr({&a, &b}) + "\">" + tip;
    if (from == to) {
      double x = a.x + 6, top = y + 6;
      front += head + "<path d=\"M" + fmt_double("%.1f", x) + " " + fmt_double("%.1f", top) + " h22 v14 h-20\"/>" +
               "<text class=\"label\" x=\"" + fmt_double("%.1f", x + 27) + "\" y=\"" + fmt_double("%.1f", top + 11) +
               "\">" + esc(label) + "</text></g>";
      y += 28;
      return;
    }
    double dir = b.x > a.x ? 1 : -1;
    double x1 = a.x + dir * 6, x2 = b.x - dir * 8, line = y + 17;
    double mid = (a.x + b.x) / 2;
    front += head + "<line x1=\"" + fmt_double("%.1f", x1) + "\" y1=\"" + fmt_double("%.1f", line) + "\" x2=\"" +
             fmt_double("%.1f", x2) + "\" y2=\"" + fmt_double("%.1f", line) + "\"/><text class=\"label\" x=\"" +
             fmt_double("%.1f", mid) + "\" y=\"" + fmt_double("%.1f", line - 5) + "\" text-anchor=\"middle\">" +
             esc(label) + "</text></g>";
    y += 25;
  }

  // A row across every column: the runner's remark, a figure, a verdict.
  void band(const std::string &text, const std::string &cls, const std::string &tip) {
    double left = gutter + 4, w = width - gutter - 8;
    int fit = static_cast<int>((w - 16) / char_width);
    // A figure's rows line up, letter under letter: never wrapped.
    bool figure = cls == "figure";
    auto rows = figure ? std::vector<std::string>{text} : wrap(text, fit);
    double h = static_cast<double>(rows.size()) * line_height + 8;
    front += "<g class=\"band " + cls + "\" data-text=\"" + esc(text) + "\">" + tip + "<rect x=\"" +
             fmt_double("%.1f", left) + "\" y=\"" + fmt_double("%.1f", y) + "\" width=\"" + fmt_double("%.1f", w) +
             "\" height=\"" + fmt_double("%.1f", h) + "\" rx=\"3\"/><text x=\"" + fmt_double("%.1f", left + 8) +
             "\" y=\"" + fmt_double("%.1f", y + 15) + "\">";
    for (size_t r = 0; r < rows.size(); r++)
      front += "<tspan x=\"" + fmt_double("%.1f", left + 8) + "\" dy=\"" + (r ? "15" : "0") + "\">" + esc(rows[r]) +
               "</tspan>";
    front += "</text></g>";
    y += h + (figure ? 0 : 4);
  }

  void begin_life(int col) {
    column &k = c.cols[col];
    if (k.from < 0)
      k.from = y;
    alive.insert(col);
  }

  void end_life(int col) {
    column &k = c.cols[col];
    if (k.from < 0)
      k.from = y;
    k.to = y;
    alive.erase(col);
    front += "<path class=\"end\" d=\"M" + fmt_double("%.1f", k.x - 6) + " " + fmt_double("%.1f", y - 6) +
             " l12 12 m0 -12 l-12 12\"/>";
  }

  std::vector<int> members_of(pid_t group) const {
    std::vector<int> v;
    for (int col : alive)
      if (c.cols[col].kind == column::role::process && c.cols[col].group == group)
        v.push_back(col);
    return v;
  }

  void started(const event &e, int who) {
    std::string label = e.text;
    if (e.peer)
      label += "  (group " + std::to_string(e.peer) + ")";
    arrow(0, who, label, "start", title(e, "the runner forks and execs " + e.text));
    begin_life(who);
  }

  void ended(const event &e, int who) {
    acts(who, y + 8);
    std::string how = e.status_known ? sandbox::wait_status_text(e.status) : "ended";
    // The arrow's words: "exit 0", "killed by SIGTERM".
    std::string label = "exit, status taken";
    if (e.status_known) {
      auto st = sandbox::status::from_wait(e.status);
      label = st.how == sandbox::status::signaled ? "killed by " + sandbox::signal_name(st.code) : how;
    }
    int to = -1;
    std::string by;
    if (!e.status_known && e.peer > 0 && c.by_pid.count(e.peer)) {
      to = c.by_pid[e.peer];
      by = "its parent " + (e.peer_name.empty() ? std::to_string(e.peer) : e.peer_name) + " took the status first";
    } else if (waited_by.count(e.pid)) {
      to = waited_by[e.pid];
      by = c.cols[to].name + "'s wait took the status";
    } else if (c.cols[who].parent == 0) {
      to = 0;
      by = "the runner's waitpid took the status";
    }
    if (to >= 0 && to != who) {
      arrow(who, to, label, "exit", title(e, "ended: " + how + "; " + by));
      y -= 25;
      end_life(who);
      y += 25;
    } else {
      mark(who, label, "exit", title(e, "ended: " + how + "; no wait for it is on the record"));
      y -= 18;
      end_life(who);
      y += 18;
    }
  }

  // Where a source records each delivery (signal_taken, with its sender),
  // the arrows are drawn there, one per process that got the signal; the
  // kill itself is then a mark on the sender. Else (the sampler) the kill's
  // arrows go to the process, or to each member of the group alive then.
  void signal_sent(size_t i, const event &e, int who) {
    std::string name = sandbox::signal_name(e.signal_number);
    std::string kill = "kill(" + std::to_string(e.peer) + ", " + name + ")";
    if (delivered.count(i)) {
      mark(who, kill, "signal", title(e, kill + (e.text.empty() ? "" : " (" + e.text + ")")));
      return;
    }
    std::vector<int> to;
    std::string whom;
    if (e.peer > 0) {
      if (c.by_pid.count(e.peer))
        to.push_back(c.by_pid[e.peer]);
      whom = "pid " + std::to_string(e.peer);
    } else {
      pid_t group = e.peer < 0 ? -e.peer : c.cols[who].group;
      to = members_of(group);
      whom = "every process of group " + std::to_string(group);
    }
    std::string why = e.text.empty() ? "" : " (" + e.text + ")";
    std::string what = kill + ": to ";
    what += whom;
    what += why;
    for (int t : to)
      arrow(who, t, name, "signal", title(e, what));
    if (to.empty())
      mark(who, "sends " + name, "signal", title(e, "sends " + name + " to " + whom + why));
  }

  // A system call (--trace): an arrow where it went through an object and
  // did what it asks (a send into the queue, a receive out of it), unless
  // the object's change or the wait's end already draws it; else a mark.
  void call(size_t i, int who) {
    const event &e = events[i];
    std::string name = person_name(e.call.empty() ? e.text.substr(0, e.text.find('(')) : e.call);
    std::string object = !e.object.empty() ? e.object : object_of_syscall(name, e.text);
    int obj = object.empty() ? -1 : c.find_object(object);
    bool failed = e.text.find(") = -1") != std::string::npos || e.text.find(") = ?") != std::string::npos;
    if (obj >= 0 && !failed) {
      if (drawn_elsewhere(i, name))
        return;
      bool takes = name == "msgrcv";
      arrow(takes ? obj : who, takes ? who : obj, name, "call", title(e, e.text));
      return;
    }
    mark(who, e.text.size() > 34 ? e.text.substr(0, 32) + ".." : e.text, "call", title(e, e.text));
  }

  // Whether the same process's object change or wait's end, close by, is
  // the same call.
  bool drawn_elsewhere(size_t i, const std::string &name) const {
    const event &e = events[i];
    size_t from = i > 6 ? i - 6 : 0, to = std::min(events.size(), i + 7);
    for (size_t j = from; j < to; j++) {
      const event &o = events[j];
      if (j == i || o.pid != e.pid || std::fabs(o.t - e.t) > 0.002)
        continue;
      if (o.what == event::kind::object_change && o.call.compare(0, name.size(), name) == 0)
        return true;
      if (o.what == event::kind::wait_ends && o.call == name)
        return true;
    }
    return false;
  }

  void signal_taken(size_t i, int who) {
    const event &e = events[i];
    std::string name = sandbox::signal_name(e.signal_number);
    auto sent = delivery_of.find(i);
    int from = sent != delivery_of.end()              ? c.actor[sent->second]
               : e.peer > 0 && c.by_pid.count(e.peer) ? c.by_pid[e.peer]
                                                      : -1;
    if (from < 0) {
      mark(who, "gets " + name, "signal", title(e, "is given " + name + ", sent by no process on the record"));
      return;
    }
    std::string at = sent != delivery_of.end() ? " (sent at " + seconds(events[sent->second].t) + " s)" : "";
    arrow(from, who, name, "signal", title(e, "is given " + name + " by " + c.cols[from].name + at));
  }

  void changed(const event &e, int who) {
    int obj = c.by_object[e.object];
    if (who > 0) {
      acts(who, y + 8);
      std::string call = e.call.empty() ? "changes it" : e.call;
      arrow(who, obj, call, "ipc", title(e, call + ": " + e.text));
    }
    if (e.values.empty() && e.text.find("removed") != std::string::npos) {
      note(obj, state_text(e), "state removed", title(e, e.text));
      y -= 4;
      end_life(obj);
      y += 4;
    } else {
      begin_life(obj);
      note(obj, state_text(e), "state", title(e, e.text));
    }
    last_change[e.object] = {who, e.t};
  }

  void wait_ends(const event &e, int who) {
    acts(who, y + 8);
    std::string object = !e.object.empty() ? e.object : object_of_call(e.call);
    int obj = c.find_object(object);
    if (e.call == "wait") {
      mark(who, "wait returns", "exit", title(e, "wait returns" + (e.peer ? ": pid " + std::to_string(e.peer) : "")));
      return;
    }
    if (obj < 0) {
      mark(who, e.call + " returns", "wake", title(e, e.call + " returns"));
      return;
    }
    std::string after;
    auto it = last_change.find(object);
    if (it != last_change.end() && it->second.first > 0 && it->second.first != who)
      after = ", after " + c.cols[it->second.first].name + "'s change at " + seconds(it->second.second) + " s";
    arrow(obj, who, e.call + " returns", "wake", title(e, e.call + " on the " + c.cols[obj].name + " returns" + after));
  }

  // A run of system calls too long for a row each, as one row that counts
  // them per process and call.
  void burst(size_t from, size_t to) {
    std::map<std::pair<int, std::string>, int> counts;
    int left = static_cast<int>(c.cols.size()), right = 0;
    for (size_t i = from; i < to; i++) {
      const event &e = events[i];
      int who = c.actor[i];
      acts(who, y + 8);
      std::string what = e.call.empty() ? e.text.substr(0, e.text.find('(')) : e.call;
      if (!e.object.empty())
        what += " " + e.object;
      counts[{who, what}]++;
      left = std::min(left, who);
      right = std::max(right, who);
      int obj = e.object.empty() ? -1 : c.find_object(e.object);
      if (obj >= 0) {
        left = std::min(left, obj);
        right = std::max(right, obj);
      }
    }
    std::string text =
        std::to_string(to - from) + " system calls in " + fmt_double("%.3f", events[to - 1].t - events[from].t) + " s:";
    int last = -1;
    for (const auto &[key, n] : counts) {
      text += (key.first != last ? std::string(last < 0 ? " " : "; ") + c.cols[key.first].name + " " +
                                       std::to_string(c.cols[key.first].pid) + " "
                                 : std::string(", ")) +
              key.second + " x" + std::to_string(n);
      last = key.first;
    }
    const column &a = c.cols[left], &b = c.cols[right];
    double x = a.x - a.w / 2 + 4, w = b.x + b.w / 2 - 4 - x;
    auto rows = wrap(text, static_cast<int>((w - 16) / char_width));
    double h = static_cast<double>(rows.size()) * line_height + 8;
    front += "<g class=\"band burst\" data-kind=\"burst\" data-text=\"" + esc(text) + "\"><title>" +
             esc(seconds(events[from].t) + " to " + seconds(events[to - 1].t) + " s: " + text) + "</title><rect x=\"" +
             fmt_double("%.1f", x) + "\" y=\"" + fmt_double("%.1f", y) + "\" width=\"" + fmt_double("%.1f", w) +
             "\" height=\"" + fmt_double("%.1f", h) + "\" rx=\"3\"/><text x=\"" + fmt_double("%.1f", x + 8) +
             "\" y=\"" + fmt_double("%.1f", y + 15) + "\">";
    for (size_t r = 0; r < rows.size(); r++)
      front +=
          "<tspan x=\"" + fmt_double("%.1f", x + 8) + "\" dy=\"" + (r ? "15" : "0") + "\">" + esc(rows[r]) + "</tspan>";
    front += "</text></g>";
    y += h + 4;
  }

  void one(size_t i) {
    const event &e = events[i];
    int who = c.actor[i];
    switch (e.what) {
    case event::kind::started:
      started(e, who);
      break;
    case event::kind::signal_taken:
      signal_taken(i, who);
      break;
    case event::kind::stopped:
      mark(who, "stopped by " + sandbox::signal_name(e.signal_number), "signal", title(e, "stopped for job control"));
      break;
    case event::kind::continued:
      mark(who, "goes on", "signal", title(e, "continued after its job-control stop"));
      break;
    case event::kind::line: {
      acts(who, y);
      // A launcher's children write on the terminal they inherited from it.
      bool shared = std::any_of(alive.begin(), alive.end(), [&](int k) { return c.cols[k].parent == who; });
      std::string tip = title(e, "wrote this line on its terminal" +
                                     std::string(shared ? " (which its children, alive then, share)" : ""));
      if (e.text.empty())
        note(who, "(an empty line)", "note empty", tip, "");
      else
        note(who, readable(e.text), "note", tip);
      break;
    }
    case event::kind::forked: {
      acts(who, y + 8);
      int kid = c.by_pid[e.peer];
      arrow(who, kid, "fork", "fork", title(e, "fork: pid " + std::to_string(e.peer)));
      y -= 8;
      begin_life(kid);
      y += 8;
      break;
    }
    case event::kind::execed:
      acts(who, y + 8);
      arrow(who, who, "exec " + e.text, "exec", title(e, "execve: now runs " + e.text));
      break;
    case event::kind::adopted:
      c.cols[who].parent = 0;
      arrow(0, who, "adopts it", "adopt",
            title(e, "its parent ended: the runner, a subreaper, becomes its parent, as init would"));
      break;
    case event::kind::reniced:
      acts(who, y + 8);
      mark(who, "nice " + std::to_string(e.nice), "nice", title(e, "now runs at nice " + std::to_string(e.nice)));
      break;
    case event::kind::waits_in:
      acts(who, y + 8);
      mark(who, "blocks in " + e.call + "()", "wait", title(e, "sleeps in the blocking call " + e.call));
      waiting_since[who] = y - 4;
      waiting_in[who] = e.call;
      break;
    case event::kind::wait_ends:
      wait_ends(e, who);
      break;
    case event::kind::ended:
      ended(e, who);
      break;
    case event::kind::signal_sent:
      acts(who, y + 8);
      signal_sent(i, e, who);
      break;
    case event::kind::object_change:
      changed(e, who);
      break;
    case event::kind::call:
      acts(who, y + 8);
      call(i, who);
      break;
    case event::kind::runner_note:
      band(e.text, "remark", title(e, e.text));
      break;
    case event::kind::figure:
      band(e.text, "figure", title(e, e.text));
      break;
    case event::kind::verdict:
      band("NOT AS EXPECTED: " + e.text, "verdict", title(e, e.text));
      break;
    }
  }

  void all() {
    // The waits that took a child's status, where the events say whose.
    for (size_t i = 0; i < events.size(); i++)
      if (events[i].what == event::kind::wait_ends && events[i].call == "wait" && events[i].peer > 0)
        waited_by[events[i].peer] = c.actor[i];
    // Each delivery after the kill that sent it: the same sender (0, the
    // runner) and signal, before that sender's next kill of it.
    for (size_t i = 0; i < events.size(); i++) {
      if (events[i].what != event::kind::signal_sent)
        continue;
      for (size_t j = i + 1; j < events.size(); j++) {
        const event &d = events[j];
        bool same = d.signal_number == events[i].signal_number;
        if (d.what == event::kind::signal_sent && same && d.pid == events[i].pid)
          break;
        if (d.what == event::kind::signal_taken && same && d.peer == events[i].pid && !delivery_of.count(j)) {
          delivery_of[j] = i;
          delivered.insert(i);
        }
      }
    }
    for (size_t i = 0; i < events.size();) {
      size_t j = i;
      while (j < events.size() && events[j].what == event::kind::call)
        j++;
      if (j - i >= 12) {
        advance_to(events[i].t);
        burst(i, j);
        last_t = events[j - 1].t;
        i = j;
        continue;
      }
      bool figure_goes_on = i > 0 && events[i].what == event::kind::figure && events[i - 1].what == event::kind::figure;
      if (!figure_goes_on)
        advance_to(events[i].t);
      one(i);
      i++;
    }
    y += 12;
    for (auto &[col, since] : std::map<int, double>(waiting_since))
      acts(col, y);
    for (auto &k : c.cols) {
      if (k.kind == column::role::runner)
        k.from = 0;
      if (k.from >= 0 && k.to < 0)
        k.to = y;
    }
  }
};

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

std::string diagram(const std::vector<event> &events) {
  cast c = cast_of(events);
  drawing d(c, events);
  d.all();
  std::string lives;
  for (const auto &k : c.cols) {
    if (k.from < 0)
      continue;
    const char *cls = k.kind == column::role::runner    ? "life runner"
                      : k.kind == column::role::process ? "life process"
                                                        : "life object";
    lives += "<line class=\"" + std::string(cls) + "\" data-cols=\"" + k.id + "\" x1=\"" + fmt_double("%.1f", k.x) +
             "\" y1=\"" + fmt_double("%.1f", k.from) + "\" x2=\"" + fmt_double("%.1f", k.x) + "\" y2=\"" +
             fmt_double("%.1f", k.to) + "\"/>";
  }
  std::string w = fmt_double("%.0f", d.width), h = fmt_double("%.0f", d.y);
  return "<div class=\"sticky\">" + heading_svg(c, d.width) + "</div><svg class=\"diagram\" width=\"" + w +
         "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\" data-arrows=\"" + std::to_string(d.arrows) +
         "\">" + lives + d.back + d.times + d.front + "</svg>";
}

const char *style = R"(
:root { color-scheme: light dark;
  --bg: #ffffff; --fg: #1d232b; --muted: #67707c; --rule: #d5dae1; --life: #8e98a6; --panel: #f4f6f9;
  --note: #fff7d1; --note-edge: #d6b94d; --state: #e2efff; --state-edge: #5b92d6; --wait: #c9d3df;
  --start: #2f6fb3; --fork: #2f6fb3; --exec: #7c45b8; --exit: #5d6570; --signal: #c4332f; --ipc: #23845a;
  --remark: #eef1f5; --verdict: #fde1df; --gap: #f1f1f1; --focus: #ffcf40; }
@media (prefers-color-scheme: dark) { :root {
  --bg: #14171c; --fg: #e3e7ed; --muted: #9aa3af; --rule: #333a44; --life: #6c7684; --panel: #1d2129;
  --note: #3a3316; --note-edge: #a08a34; --state: #16304f; --state-edge: #5b92d6; --wait: #3c4654;
  --start: #6aa8ec; --fork: #6aa8ec; --exec: #b68ae8; --exit: #a3acb8; --signal: #f0706b; --ipc: #4cc48c;
  --remark: #20252d; --verdict: #4a1f1d; --gap: #1c1f24; --focus: #b38600; } }
html { background: var(--bg); color: var(--fg); }
body { font: 14px/1.45 "DejaVu Sans", Verdana, sans-serif; margin: 0 24px 40px; }
h1 { font-size: 22px; margin: 18px 0 4px; }
h2 { font-size: 18px; margin: 0 0 2px; }
h2 code { font-size: 18px; }
code, pre, .mono { font-family: "DejaVu Sans Mono", monospace; }
header p, .legend p { margin: 4px 0; color: var(--muted); max-width: 70em; }
nav a { margin-right: 14px; }
a { color: var(--start); }
section.scenario { border-top: 1px solid var(--rule); margin-top: 26px; padding-top: 12px; }
.about { display: flex; flex-wrap: wrap; gap: 12px 40px; align-items: flex-start; margin-bottom: 8px; }
.about > div { flex: 0 1 auto; }
.about p { margin: 2px 0; max-width: 40em; }
.outcome.good { color: var(--ipc); } .outcome.bad { color: var(--signal); font-weight: bold; }
.by-hand { background: var(--panel); border-radius: 6px; padding: 6px 12px; }
.by-hand h3 { font-size: 13px; margin: 0; color: var(--muted); font-weight: normal; }
.by-hand pre { margin: 2px 0; font-size: 12.5px; white-space: pre-wrap; }
.sticky { position: sticky; top: 0; z-index: 1; background: var(--bg); }
svg { display: block; overflow: visible; }
svg text { fill: var(--fg); font-size: 12px; }
.head rect { fill: var(--panel); stroke: var(--life); }
.head.object rect { fill: var(--state); stroke: var(--state-edge); }
.head.runner rect { stroke-dasharray: 4 3; }
.head { cursor: pointer; }
.head .name { font-weight: bold; font-size: 13px; }
.head .sub, .time { fill: var(--muted); font-size: 11px; }
.time { text-anchor: end; font-family: "DejaVu Sans Mono", monospace; }
.life { stroke: var(--life); stroke-width: 2; }
.life.runner { stroke-dasharray: 2 5; stroke-width: 1.5; }
.life.object { stroke: var(--state-edge); stroke-width: 6; stroke-opacity: .35; }
.waiting { fill: var(--wait); stroke: var(--life); stroke-dasharray: 3 2; }
.note rect { fill: var(--note); stroke: var(--note-edge); }
.state rect { fill: var(--state); stroke: var(--state-edge); }
.state.removed rect { stroke-dasharray: 4 3; }
.note text, .state text, .band text { font-family: "DejaVu Sans Mono", monospace; white-space: pre; }
.mark text { fill: var(--muted); font-size: 11px; font-style: italic; }
.mark circle { fill: var(--life); }
.mark.call text { font-family: "DejaVu Sans Mono", monospace; font-style: normal; }
.band rect { fill: var(--remark); }
.band.figure rect { rx: 0; }
.note.empty text { fill: var(--muted); font-style: italic; }
.band.remark text { font-style: italic; font-family: "DejaVu Sans", sans-serif; }
.band.verdict rect { fill: var(--verdict); stroke: var(--signal); }
.band.burst rect { fill: var(--panel); stroke: var(--life); stroke-dasharray: 4 3; }
.gap rect { fill: var(--gap); stroke: var(--rule); stroke-dasharray: 6 4; }
.gap text { fill: var(--muted); font-size: 11px; font-style: italic; }
.end { stroke: var(--fg); stroke-width: 2.2; fill: none; }
.arrow line, .arrow path { stroke-width: 1.6; fill: none; }
.arrow .label { font-size: 11.5px; paint-order: stroke; stroke: var(--bg); stroke-width: 4px; stroke-linejoin: round; }
.arrow.start line { stroke: var(--start); marker-end: url(#head-start); }
.arrow.fork line { stroke: var(--fork); marker-end: url(#head-fork); }
.arrow.adopt line { stroke: var(--fork); stroke-dasharray: 5 3; marker-end: url(#head-fork); }
.arrow.exec path { stroke: var(--exec); marker-end: url(#head-exec); }
.arrow.exit line { stroke: var(--exit); stroke-dasharray: 5 3; marker-end: url(#head-exit); }
.arrow.signal line, .arrow.signal path { stroke: var(--signal); stroke-width: 2; marker-end: url(#head-signal); }
.arrow.ipc line, .arrow.call line { stroke: var(--ipc); marker-end: url(#head-ipc); }
.arrow.wake line { stroke: var(--ipc); stroke-width: 2; marker-end: url(#head-ipc); }
.arrow.start .label { fill: var(--start); } .arrow.fork .label, .arrow.adopt .label { fill: var(--fork); }
.arrow.exec .label { fill: var(--exec); } .arrow.signal .label { fill: var(--signal); font-weight: bold; }
.arrow.ipc .label, .arrow.wake .label, .arrow.call .label { fill: var(--ipc); }
.arrowhead.start, .arrowhead.fork { fill: var(--start); } .arrowhead.exec { fill: var(--exec); }
.arrowhead.exit { fill: var(--exit); } .arrowhead.signal { fill: var(--signal); } .arrowhead.ipc { fill: var(--ipc); }
svg.focusing [data-cols] { opacity: .18; }
svg.focusing [data-cols].hit { opacity: 1; }
.head.chosen rect { stroke: var(--focus); stroke-width: 3; }
.legend { margin-top: 12px; }
)";

// Picks out one column's doings on a click of its heading; says on the page
// that it ran and that nothing was fetched, where a test can read it.
const char *script = R"(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) { root.setAttribute('data-error', String(e.message)); });
  document.querySelectorAll('section.scenario').forEach(function (sec) {
    var body = sec.querySelector('svg.diagram');
    sec.querySelectorAll('.head').forEach(function (head) {
      head.addEventListener('click', function () {
        var col = head.getAttribute('data-col');
        var again = head.classList.contains('chosen');
        sec.querySelectorAll('.head').forEach(function (h) { h.classList.remove('chosen'); });
        body.classList.toggle('focusing', !again);
        body.querySelectorAll('[data-cols]').forEach(function (el) {
          el.classList.toggle('hit', !again && el.getAttribute('data-cols').split(' ').indexOf(col) >= 0);
        });
        if (!again) head.classList.add('chosen');
      });
    });
  });
  // page.html?only=sem shows that one scenario, with the legend.
  var only = new URLSearchParams(location.search).get('only');
  if (only) document.querySelectorAll('section.scenario, section.legend').forEach(function (sec) {
    if (sec.getAttribute('data-scenario') !== only) sec.style.display = 'none';
  });
  root.setAttribute('data-fetched', String(performance.getEntriesByType('resource').length));
  root.setAttribute('data-ready', 'yes');
})();
)";

std::string marker_defs() {
  std::string s = "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\"><defs>";
  for (const char *k : {"start", "fork", "exec", "exit", "signal", "ipc"})
    s += std::string("<marker id=\"head-") + k +
         "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" orient=\"auto\">"
         "<path class=\"arrowhead " +
         k + "\" d=\"M0 0 L10 5 L0 10 z\"/></marker>";
  return s + "</defs></svg>";
}

// The legend: each mark of the diagrams, drawn as the diagrams draw it.
std::string legend(const std::string &how_seen) {
  std::vector<event> ev;
  auto add = [&](event::kind what, double t, pid_t pid, const std::string &label) -> event & {
    event e;
    e.what = what;
    e.t = t;
    e.pid = pid;
    e.label = label;
    e.lane = label;
    ev.push_back(e);
    return ev.back();
  };
  add(event::kind::started, 0.000, 101, "parent").text = "./parent";
  add(event::kind::waits_in, 0.001, 101, "parent").call = "semop";
  event &ch = add(event::kind::object_change, 0.002, 0, "[kernel]");
  ch.object = "sem";
  ch.text = "sem 1 0 0";
  ch.values = {1, 0, 0};
  add(event::kind::line, 0.003, 101, "parent").text = "a line it printed";
  event &f = add(event::kind::forked, 0.004, 101, "parent");
  f.peer = 102;
  add(event::kind::execed, 0.005, 102, "child").text = "child";
  event &k = add(event::kind::signal_sent, 0.006, 102, "child");
  k.peer = 101;
  k.signal_number = 1;
  event &w = add(event::kind::object_change, 0.007, 102, "child");
  w.object = "sem";
  w.call = "semop";
  w.text = "sem 0 0 0";
  w.values = {0, 0, 0};
  add(event::kind::wait_ends, 0.008, 101, "parent").call = "semop";
  event &end = add(event::kind::ended, 0.9, 102, "child");
  end.status_known = false;
  end.peer = 101;
  add(event::kind::ended, 0.901, 101, "parent").status = 0;
  cast c = cast_of(ev);
  drawing d(c, ev);
  d.all();
  std::string s = "<section class=\"legend\"><h2>How to read a diagram</h2><p>A column per process (its program and "
                  "pid) and per kernel object, after the runner's, which does what you would do at the keyboard. Time "
                  "runs downwards, in seconds since the scenario began, to scale over short spans; a longer quiet is a "
                  "dashed band that says how long it was. A yellow note is a line its column's process printed "
                  "(KOI8-R shown as Cyrillic); a blue box is an object's value after a change; a grey bar is a "
                  "process asleep in a blocking call; &#x2715; is the end of a process or an object. Arrows: "
                  "<b style=\"color:var(--start)\">start and fork</b>, <b style=\"color:var(--exec)\">exec</b>, "
                  "<b style=\"color:var(--exit)\">the exit status, to the parent that collects it</b>, "
                  "<b style=\"color:var(--signal)\">a signal</b>, <b style=\"color:var(--ipc)\">a change through the "
                  "kernel and the blocked call it lets return</b>. Hover over anything for the system call and its "
                  "time; click a column's heading to pick out what it did. " +
                  esc(how_seen) + "</p>";
  std::string w2 = fmt_double("%.0f", d.width), h = fmt_double("%.0f", d.y);
  std::string lives;
  for (const auto &k2 : c.cols)
    if (k2.from >= 0)
      lives += "<line class=\"life " +
               std::string(k2.kind == column::role::runner    ? "runner"
                           : k2.kind == column::role::process ? "process"
                                                              : "object") +
               "\" x1=\"" + fmt_double("%.1f", k2.x) + "\" y1=\"" + fmt_double("%.1f", k2.from) + "\" x2=\"" +
               fmt_double("%.1f", k2.x) + "\" y2=\"" + fmt_double("%.1f", k2.to) + "\"/>";
  s += heading_svg(c, d.width) + "<svg class=\"example\" width=\"" + w2 + "\" height=\"" + h + "\" viewBox=\"0 0 " +
       w2 + " " + h + "\">" + lives + d.back + d.times + d.front + "</svg></section>";
  return s;
}

} // namespace

std::string html_page(const std::vector<drawn_scenario> &scenarios, const std::string &how_seen) {
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>ipclab: the scenarios, drawn</title>\n<style>" +
                  std::string(style) + "</style>\n</head>\n<body>\n" + marker_defs() +
                  "\n<header><h1>The lab's scenarios, drawn</h1><p>What each process did, what passed between the "
                  "processes through the kernel, and what the objects held, as the runner recorded it.</p><nav>";
  for (const auto &sc : scenarios)
    s += "<a href=\"#sc-" + esc(sc.name) + "\">" + esc(sc.name) + (sc.as_expected ? "" : " &#x2717;") + "</a>";
  s += "</nav></header>\n" + legend(how_seen) + "\n";
  for (const auto &sc : scenarios) {
    std::string outcome = !sc.finished     ? "<p class=\"outcome bad\">stopped before its end</p>"
                          : sc.as_expected ? "<p class=\"outcome good\">as expected</p>"
                                           : "<p class=\"outcome bad\">NOT as expected</p>";
    s += "<section class=\"scenario\" id=\"sc-" + esc(sc.name) + "\" data-scenario=\"" + esc(sc.name) +
         "\" data-as-expected=\"" + (sc.as_expected ? "yes" : "no") + "\">\n<div class=\"about\"><div><h2><code>" +
         esc(sc.name) + "</code></h2><p>" + esc(sc.title) + "</p>" + outcome +
         "</div><div class=\"by-hand\"><h3>by hand, from the build's bin directory</h3><pre>";
    for (const auto &l : sc.by_hand)
      s += esc(l) + "\n";
    s += "</pre></div></div>\n" + diagram(sc.events) + "\n</section>\n";
  }
  s += "<script>" + std::string(script) + "</script>\n</body>\n</html>\n";
  return s;
}
