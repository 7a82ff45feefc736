// The columns of a diagram: who is who, and where each column stands.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "page_text.h"
#include "timeline.h"

namespace page {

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

// An object's heading, and in `sub` what it is: "semaphore set", "key 75".
std::string object_heading(const std::string &object, std::string &sub);
// The column an object's change goes to: one per object, "sem" for the set
// under key 75, "sem key 1234", "sem IPC_PRIVATE 3", "mq /jobs", "pipe
// pipe:[4242]"; a named pipe's bytes go to the named pipe's ("fifo ./p1").
std::string column_of(const event &e);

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

  int of_object(const event &e) {
    std::string object = column_of(e);
    auto it = by_object.find(object);
    if (it != by_object.end())
      return it->second;
    column c;
    c.kind = column::role::object;
    c.object = object;
    c.name = object_heading(e.object, c.sub);
    if (e.object == "sem" || e.object == "shm" || e.object == "msg")
      c.sub = e.key == 0 ? "IPC_PRIVATE" : "key " + std::to_string(e.key);
    else if (e.object == "mq")
      c.sub = e.text;
    else if (e.object == "fifo" && !e.text.empty())
      c.sub = "./" + e.text;
    else if (e.object == "pipe" && e.text.compare(0, 5, "pipe:") == 0)
      c.sub = e.text;
    else if (e.object == "pipe") {
      c.name = "named pipe"; // its bytes, before anything told its making
      c.sub = "./" + e.text;
    }
    c.widest = letters(c.name);
    return by_object[object] = add(c);
  }

  // The column of an object by its kind ("sem"): the one under key 75, else
  // the first of the kind.
  int find_object(const std::string &object) const {
    auto it = by_object.find(object);
    if (it == by_object.end())
      it = std::find_if(by_object.begin(), by_object.end(),
                        [&](const auto &kv) { return kv.first.compare(0, object.size() + 1, object + " ") == 0; });
    return it == by_object.end() ? -1 : it->second;
  }
};

// The text a value box shows: the values, as few words as say them (the
// whole of `text`, with the cause, is the box's hover).
std::string state_text(const event &e);

// The columns of these events, placed, and the column of each event.
cast cast_of(const std::vector<event> &events);

} // namespace page
