// What each event draws in a scenario's sequence diagram, placed by this
// code (the notes are in a monospace font, so their widths are known here).
//
// An arrow is drawn only where the events say what passed: the runner's
// start of a program, a fork, an exec, a signal at each delivery the events
// record with its sender (where none is recorded, at the kill: to the
// process, or to every member of the group alive then), an end and the wait
// that took its status, an object changed by a process's call the event
// names, a blocking call that returned on an object, and (--trace) a call
// that went through an object without changing what the events show.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "expected/expected.h"
#include "object_words.h"
#include "page_drawing.h"
#include "page_text.h"
#include "sandbox/status.h"

namespace page {

namespace {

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

} // namespace

std::vector<int> drawing::members_of(pid_t group) const {
  std::vector<int> v;
  for (int col : alive)
    if (c.cols[col].kind == column::role::process && c.cols[col].group == group)
      v.push_back(col);
  return v;
}

void drawing::started(const event &e, int who) {
  std::string label = e.text;
  if (e.peer)
    label += "  (group " + std::to_string(e.peer) + ")";
  arrow(0, who, label, "start", title(e, "the runner forks and execs " + e.text));
  begin_life(who);
}

void drawing::ended(const event &e, int who) {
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
void drawing::signal_sent(size_t i, const event &e, int who) {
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
void drawing::call(size_t i, int who) {
  const event &e = events[i];
  std::string name = person_name(e.call);
  int obj = e.object.empty() ? -1 : c.find_object(e.object);
  if (obj >= 0 && !e.failed) {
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
bool drawing::drawn_elsewhere(size_t i, const std::string &name) const {
  const event &e = events[i];
  size_t from = i > 6 ? i - 6 : 0, to = std::min(events.size(), i + 7);
  for (size_t j = from; j < to; j++) {
    const event &o = events[j];
    if (j == i || o.pid != e.pid || std::fabs(o.t - e.t) > 0.002)
      continue;
    if (o.what == event::kind::object_change && o.call == name)
      return true;
    if (o.what == event::kind::wait_ends && o.call == name)
      return true;
  }
  return false;
}

void drawing::signal_taken(size_t i, int who) {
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

void drawing::changed(const event &e, int who) {
  int obj = c.by_object[column_of(e)];
  const std::string words = change_words(e);
  if (who > 0) {
    acts(who, y + 8);
    std::string call = e.call.empty() ? "changes it" : cause_call(e);
    arrow(who, obj, call, "ipc", title(e, call + ": " + words));
  }
  if (e.gone) {
    note(obj, state_text(e), "state removed", title(e, words));
    y -= 4;
    end_life(obj);
    y += 4;
  } else {
    begin_life(obj);
    note(obj, state_text(e), "state", title(e, words));
  }
  last_change[e.object] = {who, e.t};
}

void drawing::wait_ends(const event &e, int who) {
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
void drawing::burst(size_t from, size_t to) {
  std::map<std::pair<int, std::string>, int> counts;
  int left = static_cast<int>(c.cols.size()), right = 0;
  for (size_t i = from; i < to; i++) {
    const event &e = events[i];
    int who = c.actor[i];
    acts(who, y + 8);
    counts[{who, e.call}]++;
    left = std::min(left, who);
    right = std::max(right, who);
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
  auto rows = rows_of(text, static_cast<int>((w - 16) / char_width));
  double h = static_cast<double>(rows.size()) * line_height + 8;
  front += "<g class=\"band burst\" data-kind=\"burst\" data-text=\"" + esc(text) + "\"><title>" +
           esc(seconds(events[from].t) + " to " + seconds(events[to - 1].t) + " s: " + text) + "</title><rect x=\"" +
           fmt_double("%.1f", x) + "\" y=\"" + fmt_double("%.1f", y) + "\" width=\"" + fmt_double("%.1f", w) +
           "\" height=\"" + fmt_double("%.1f", h) + "\" rx=\"3\"/><text x=\"" + fmt_double("%.1f", x + 8) + "\" y=\"" +
           fmt_double("%.1f", y + 15) + "\">";
  for (size_t r = 0; r < rows.size(); r++)
    front +=
        "<tspan x=\"" + fmt_double("%.1f", x + 8) + "\" dy=\"" + (r ? "15" : "0") + "\">" + esc(rows[r]) + "</tspan>";
  front += "</text></g>";
  y += h + 4;
}

void drawing::one(size_t i) {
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
      note(who, readable(e.text), "note", tip, readable(e.text), expected::gloss(readable(e.text)));
    break;
  }
  case event::kind::forked: {
    acts(who, y + 8);
    int kid = c.by_pid[e.peer];
    arrow(who, kid, e.thread ? "thread" : "fork", "fork",
          title(e, (e.thread ? "thread: " : "fork: pid ") + std::to_string(e.peer)));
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
  case event::kind::start_failed:
  case event::kind::found:
  case event::kind::seen_asleep:
  case event::kind::collected:
    break; // the model's alone: the page is given none
  }
}

void drawing::all() {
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

} // namespace page
