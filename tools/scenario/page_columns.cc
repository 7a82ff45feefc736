// The columns of a diagram: one per process and per kernel object, in the
// order they first appear, each as wide as the widest text it shows.

#include <algorithm>
#include <string>
#include <vector>

#include "expected/expected.h"
#include "page_columns.h"
#include "page_text.h"
#include "text.h"

namespace page {

// Turns a list of events into placed columns. cast_of goes through the events once to make the
// columns and note who acted in each, then again to find the widest text per column, and last sets
// widths and positions from left to right. column_of gives the string that identifies an object,
// and state_text the words of its value box, which are measured here and drawn elsewhere, so both
// uses agree. Columns are referred to by index, not by pointer, because adding one may move the
// vector. Index 0 is the runner.
std::string object_heading(const std::string &object, std::string &sub) {
  if (object == "sem") {
    // Only a starting value for the System V kinds: cast::of_object writes `sub` anew from the
    // event's key.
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
  if (object == "mq") {
    sub = "POSIX";
    return "message queue";
  }
  if (object == "pipe") {
    sub = "pipe";
    return "pipe";
  }
  // Any other name is taken as a file's: "data" is headed "data", with "a file, ./data" under it.
  sub = "a file, ./" + object;
  return object;
}

// The result is the key of cast::by_object, so two events on one object must give the same string.
// Where more than the kind is needed, the kind and a space come first, which is what
// cast::find_object searches for.
std::string column_of(const event &e) {
  bool sysv = e.object == "sem" || e.object == "shm" || e.object == "msg";
  // Private objects share key 0, so only the id tells them apart.
  if (sysv && e.key == 0)
    return e.object + " IPC_PRIVATE " + std::to_string(e.id);
  if (sysv && e.key != 75)
    return e.object + " key " + std::to_string(e.key);
  if (e.object == "mq")
    return "mq " + e.text;
  if (e.object == "fifo" && !e.text.empty())
    return "fifo " + e.text;
  // A named pipe's bytes go to its own column, as "fifo" is the lab's.
  if (e.object == "pipe")
    return e.text.compare(0, 5, "pipe:") == 0 ? "pipe " + e.text : e.text == "fifo" ? "fifo" : "fifo " + e.text;
  // Reached by the System V objects under key 75, a fifo event without a name, and plain files.
  return e.object;
}

std::string state_text(const event &e) {
  if (e.gone)
    return "removed";
  // The branches below read values[0], so an empty list has to leave here.
  if (e.values.empty())
    return "gone";
  std::string v;
  if (e.object == "sem") {
    for (long x : e.values)
      v += (v.empty() ? "" : " ") + std::to_string(x);
  } else if (e.object == "msg" || e.object == "mq") {
    v = std::to_string(e.values[0]) + (e.values[0] == 1 ? " message" : " messages");
  } else if (e.object == "shm") {
    v = std::to_string(e.values[0]) + " attached";
    if (e.left_key)
      v += ", off the key";
  } else if (e.object == "pipe") {
    v = e.values[0] == 0 ? "empty" : std::to_string(e.values[0]) + (e.values[0] == 1 ? " byte" : " bytes");
  } else if (e.object == "fifo") {
    // The mask keeps the file type bits: 0010644 & 0170000 is 0010000, a named pipe, and its mode
    // is shown.
    v = (e.mode & 0170000) == 0010000 ? mode_string(e.mode) : "(not a named pipe)";
  } else {
    v = std::to_string(e.values[0]) + " bytes";
  }
  // `made` wins over `found`. A new set with values 1, 0, 0 reads "made: 1 0 0", and a later
  // change just "0 0 0".
  return e.made ? "made: " + v : e.found ? "found: " + v : v;
}

cast cast_of(const std::vector<event> &events) {
  cast c;
  column runner;
  runner.kind = column::role::runner;
  runner.name = "runner";
  runner.sub = "in your place";
  runner.widest = 12;
  // Added before anything else so that it gets index 0: a `parent` of 0 means the runner, and
  // tests such as who > 0 mean some other column.
  c.add(runner);
  for (const event &e : events) {
    int who = 0;
    switch (e.what) {
    case event::kind::started: {
      column p;
      p.pid = e.pid;
      // Without a `peer` the program leads a group under its own pid. Children copy this number,
      // and a signal to a group finds its members by it.
      p.group = e.peer ? e.peer : e.pid;
      p.name = !e.label.empty() ? e.label : e.program;
      // A start makes a new column even if the pid was seen before; by_pid then points to the
      // newer one.
      who = c.add(p);
      if (e.pid > 0)
        c.by_pid[e.pid] = who;
      break;
    }
    case event::kind::forked: {
      who = c.of_pid(e.pid, e);
      // The child may have a column already, if an event of its own came before the fork's; that
      // one is kept as it is.
      if (!c.by_pid.count(e.peer)) {
        column kid;
        kid.pid = e.peer;
        kid.parent = who;
        // Group and name come from the parent, as after a real fork; a later exec changes the
        // name.
        kid.group = c.cols[who].group;
        kid.name = c.cols[who].name;
        kid.sub = (e.thread ? "thread of " : "forked by ") + std::to_string(e.pid);
        c.by_pid[e.peer] = c.add(kid);
      }
      break;
    }
    case event::kind::execed:
      who = c.of_pid(e.pid, e);
      c.cols[who].name = e.text;
      break;
    case event::kind::object_change:
      // Called for its effect: the object gets its column at its first change, and the width pass
      // below can look it up in by_object.
      c.of_object(e);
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
    // One entry per event, so actor[i] goes with events[i]. A way through the loop that skipped
    // this line would shift every later event to a wrong column.
    c.actor.push_back(who);
  }
  for (auto &col : c.cols)
    col.widest = std::max(col.widest, letters(col.name) + 2);
  // The widest text each column shows decides its width.
  for (size_t i = 0; i < events.size(); i++) {
    const event &e = events[i];
    int n = 0, where = c.actor[i];
    if (e.what == event::kind::line)
      n = std::max(letters(readable(e.text)), letters(expected::gloss(readable(e.text)))); // the gloss under it too
    else if (e.what == event::kind::object_change) {
      where = c.by_object[column_of(e)];
      // The box stands in the object's column, so its text widens that one and not the column of
      // the process that made the change.
      n = letters(state_text(e));
    }
    // Column 0 is left out: the runner keeps the width set at the start.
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
    // std::clamp needs its lower bound to be no more than the upper. With 30 letters an object's
    // column may reach 242.9 px, above the least of 150; a much smaller widest_state would break
    // that.
    col.w = std::clamp(std::min(col.widest, most) * char_width + 26, least, most * char_width + 26);
    // `x` in a column is its middle. The runner's 12 letters make 112.76 px, raised to 130, so it
    // stands at 62 + 65 = 127 and the next column begins at 192.
    col.x = x + col.w / 2;
    x += col.w;
    // The real pid goes in only now, after the width was measured without it; doing this earlier
    // would count the pid twice.
    if (col.kind == column::role::process && col.sub.empty())
      col.sub = col.pid > 0 ? "pid " + std::to_string(col.pid) : "pid not known";
    else if (col.kind == column::role::process)
      col.sub = "pid " + std::to_string(col.pid) + ", " + col.sub;
  }
  return c;
}

} // namespace page
