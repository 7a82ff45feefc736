// The timeline's two views: a labelled log, one row per event, and lanes, a
// column per process with long texts wrapped in it.

#include <stdio.h>

#include <algorithm>

#include "koi8.h"
#include "object_words.h"
#include "sandbox/status.h"
#include "text.h"
#include "timeline.h"

// Turns run events into printed text, either at once or in batches. show() prints a log row
// straight away through describe(), or keeps the event in how.pending until flush_lanes() lays the
// whole batch out in columns and empties it. Column widths come from the texts themselves, so a
// batch is read through once to measure and again to print. The thread and pipe lanes stay in the
// view between batches, and all_lanes() must have recorded them before lane_name() can place a
// thread's events.
std::string describe(const event &e) {
  std::string in_group = e.peer ? format(", in process group %d", e.peer) : "";
  switch (e.what) {
  case event::kind::started:
    return format("(pid %d: %s%s)", e.pid, e.text.c_str(), in_group.c_str());
  case event::kind::line:
    return e.text;
  case event::kind::forked:
    return e.thread ? format("(pid %d starts a thread, %d)", e.pid, e.peer)
                    : format("(pid %d forks pid %d)", e.pid, e.peer);
  case event::kind::execed:
    return format("(pid %d runs %s)", e.pid, e.text.c_str());
  case event::kind::adopted:
    return format("(pid %d lost its parent: the runner adopts it, as init would)", e.pid);
  case event::kind::reniced:
    return format("(pid %d now runs at nice %d)", e.pid, e.nice);
  case event::kind::waits_in:
    return "(waits in " + e.call + ")";
  case event::kind::wait_ends:
    return "(" + e.call + " returns)";
  case event::kind::ended:
    if (e.thread)
      return format("(thread %d ended)", e.pid);
    if (e.status_known)
      return format("(pid %d ended: %s)", e.pid, sandbox::wait_status_text(e.status).c_str());
    return format("(pid %d ended; %s collected its status)", e.pid,
                  e.peer_name.empty() ? "its parent" : e.peer_name.c_str());
  case event::kind::signal_sent: {
    std::string name = sandbox::signal_name(e.signal_number);
    // With no sending pid the event is worded as a kill command; the + 3 skips the name's SIG, so
    // SIGTERM gives "kill -TERM 1234".
    if (e.pid == 0)
      return format("kill -%s %d   (%s; %s)", name.c_str() + 3, e.peer, e.peer_name.c_str(), e.text.c_str());
    if (e.peer == 0)
      return format("(pid %d sends %s to its process group)", e.pid, name.c_str());
    return format("(pid %d sends %s to pid %d, %s)", e.pid, name.c_str(), e.peer, e.peer_name.c_str());
  }
  case event::kind::signal_taken: {
    std::string name = sandbox::signal_name(e.signal_number);
    if (e.peer == 0)
      return format("(pid %d gets %s from the runner)", e.pid, name.c_str());
    if (e.peer == e.pid)
      return format("(pid %d gets %s from itself)", e.pid, name.c_str());
    return format("(pid %d gets %s from pid %d, %s)", e.pid, name.c_str(), e.peer, e.peer_name.c_str());
  }
  case event::kind::stopped:
    return format("(pid %d stopped by %s)", e.pid, sandbox::signal_name(e.signal_number).c_str());
  case event::kind::continued:
    return format("(pid %d goes on)", e.pid);
  case event::kind::call:
    return "~ " + e.text;
  case event::kind::verdict:
    return "NOT AS EXPECTED: " + e.text;
  case event::kind::object_change:
    return change_words(e);
  case event::kind::runner_note:
  case event::kind::figure:
    break;
  case event::kind::start_failed:
  case event::kind::found:
  case event::kind::seen_asleep:
  case event::kind::collected:
    return ""; // shown by no view
  }
  return e.text;
}

// The width counts columns, not bytes, so UTF-8 text still lines up. The test also keeps width - c
// from going negative, which would become a huge length.
static std::string pad(const std::string &s, int width, bool utf8) {
  int c = columns(s, utf8);
  return c >= width ? s : s + std::string(width - c, ' ');
}

void show_header(const view &how) { (void)how; }

void show(view &how, const event &e) {
  if (!shown(e))
    return;
  // Nothing is printed in this view until flush_lanes() runs, so whoever pauses or ends the output
  // has to flush first.
  if (how.lanes) {
    how.pending.push_back(e);
    return;
  }
  std::string text = describe(e);
  if (e.what == event::kind::line)
    text = printable(text, how.decode_koi8);
  printf("%8.3f  %-11s | %s\n", e.t, e.label.c_str(), text.c_str());
}

namespace {

bool of_a_pipe(const event &e) { return e.what == event::kind::object_change && e.object == "pipe"; }

// The lane an event is shown in: its own, or a lane of its thread or its
// pipe.
std::string lane_name(const view &how, const event &e) {
  if (of_a_pipe(e))
    return pipe_lane(e);
  // Only a thread found in thread_lanes gets its own lane; an object change stays in the event's
  // lane even when a thread made it.
  auto t = how.thread_lanes.find(e.pid);
  return t != how.thread_lanes.end() && e.what != event::kind::object_change ? t->second : e.lane;
}

// The lanes of the events kept: those named, each thread's after its
// process's, each pipe's after the kernel's.
std::vector<std::string> all_lanes(view &how) {
  for (const event &e : how.pending) {
    // A fork event carries the new thread's id in peer and its lane's name in peer_name. The first
    // name recorded for an id stays.
    if (e.what == event::kind::forked && e.thread && !how.thread_lanes.count(e.peer))
      how.thread_lanes[e.peer] = e.peer_name;
    if (of_a_pipe(e) && std::find(how.pipe_lanes.begin(), how.pipe_lanes.end(), pipe_lane(e)) == how.pipe_lanes.end())
      how.pipe_lanes.push_back(pipe_lane(e));
  }
  std::vector<std::string> lanes;
  for (const std::string &l : how.lane_names) {
    lanes.push_back(l);
    for (const event &e : how.pending)
      if (e.what == event::kind::forked && e.thread && e.lane == l &&
          std::find(lanes.begin(), lanes.end(), how.thread_lanes[e.peer]) == lanes.end())
        lanes.push_back(how.thread_lanes[e.peer]);
    if (l == kernel_lane)
      lanes.insert(lanes.end(), how.pipe_lanes.begin(), how.pipe_lanes.end());
  }
  // A thread whose fork an earlier flush showed.
  for (const auto &[tid, l] : how.thread_lanes)
    if (std::find(lanes.begin(), lanes.end(), l) == lanes.end())
      lanes.push_back(l);
  return lanes;
}

// An event's text as its lane shows it, tabs expanded.
std::string lane_text(const view &how, const event &e) {
  if (of_a_pipe(e))
    return expand_tabs(pipe_change(e), how.decode_koi8);
  std::string text = describe(e);
  if (e.what == event::kind::line)
    text = printable(text, how.decode_koi8);
  // The label is added only where the column's heading does not already say whose text it is.
  if (e.label != lane_name(how, e))
    text = e.label + ": " + text;
  return expand_tabs(text, how.decode_koi8);
}

int longest_word(const std::string &s, bool utf8) {
  int longest = 0, n = 0;
  for (unsigned char b : s) {
    if (b == ' ') {
      n = 0;
      continue;
    }
    // In UTF-8, bytes of the form 10xxxxxx continue a letter and add nothing: the two bytes d0 b0
    // count as one column.
    n += !utf8 || (b & 0xc0) != 0x80; // a UTF-8 letter's first byte begins its column
    longest = std::max(longest, n);
  }
  return longest;
}

// Widths for lanes that would each like `want` columns and need at least
// `least`, within `room`: first each its least, then the rest shared out
// evenly, none beyond what it wants.
std::vector<int> share(const std::vector<int> &want, std::vector<int> least, int room) {
  int used = 0;
  for (int l : least)
    used += l;
  // Each round gives one column to every lane still short of its wish, until the room is used or
  // no lane wants more. Wishes of 30 and 14 with least widths of 12 and 12 in a room of 30 end as
  // 16 and 14. Least widths that already exceed the room come back unchanged.
  for (bool more = true; more && used < room;) {
    more = false;
    for (size_t k = 0; k < least.size() && used < room; k++)
      if (least[k] < want[k]) {
        least[k]++;
        used++;
        more = true;
      }
  }
  return least;
}

} // namespace

void flush_lanes(view &how) {
  if (!how.lanes || how.pending.empty())
    return;
  // Each event's lane, the runner's for one of no known lane.
  std::vector<std::string> names = all_lanes(how);
  // Runs parallel to how.pending: entry i is the index in names of event i's lane.
  std::vector<int> lane_of;
  std::vector<bool> used(names.size(), false);
  for (const event &e : how.pending) {
    auto at = std::find(names.begin(), names.end(), lane_name(how, e));
    if (at == names.end())
      at = std::find(names.begin(), names.end(), runner_lane);
    int lane = at == names.end() ? 0 : static_cast<int>(at - names.begin());
    lane_of.push_back(lane);
    // A figure is printed across the columns, so it does not make a lane appear by itself.
    if (e.what != event::kind::figure)
      used[static_cast<size_t>(lane)] = true;
  }
  std::vector<int> shown, want, least;
  for (size_t k = 0; k < used.size(); k++) {
    if (!used[k])
      continue;
    // Both measures start from the lane's name, so the heading fits; the extra column is the blank
    // before the next lane. w grows to the longest text on one row, word to the longest single
    // word.
    int w = columns(names[k], how.decode_koi8) + 1, word = w;
    for (size_t i = 0; i < how.pending.size(); i++) {
      if (lane_of[i] != static_cast<int>(k) || how.pending[i].what == event::kind::figure)
        continue;
      std::string t = lane_text(how, how.pending[i]);
      w = std::max(w, columns(t, how.decode_koi8) + 1);
      word = std::max(word, longest_word(t, how.decode_koi8) + 1);
    }
    shown.push_back(static_cast<int>(k));
    want.push_back(w);
    least.push_back(std::min(word, std::max(12, w)));
  }
  // The time and its blank take 9 columns. Each lane shown counts for at least 12, even past the
  // view's width: at width 80, three lanes share 71 columns, but eight share 96.
  int room = std::max(how.width - 9, static_cast<int>(shown.size()) * 12);
  std::vector<int> widths = share(want, least, room);
  // left is indexed by lane, widths by position among the lanes shown. Widths of 16 and 14 start
  // their lanes at 0 and 16.
  std::vector<int> left(names.size(), 0);
  std::string head = "    time ", rule = "-------- ";
  for (size_t k = 0, x = 0; k < shown.size(); x += static_cast<size_t>(widths[k]), k++) {
    left[static_cast<size_t>(shown[k])] = static_cast<int>(x);
    head += pad(names[static_cast<size_t>(shown[k])], widths[k], how.decode_koi8);
    rule += std::string(static_cast<size_t>(widths[k] - 1), '-') + " ";
  }
  head.erase(head.find_last_not_of(' ') + 1);
  rule.erase(rule.find_last_not_of(' ') + 1);
  printf("%s\n%s\n", head.c_str(), rule.c_str());
  for (size_t i = 0; i < how.pending.size(); i++) {
    const event &e = how.pending[i];
    if (e.what == event::kind::figure) {
      printf("%8.3f %s\n", e.t, describe(e).c_str());
      continue;
    }
    // The search cannot fail: every event that is not a figure marked its lane as used above.
    size_t k = static_cast<size_t>(std::find(shown.begin(), shown.end(), lane_of[i]) - shown.begin());
    int w = widths[k];
    auto rows = wrap(lane_text(how, e), w - 1, how.decode_koi8);
    // A system call can be long; the plain log (--plain) keeps it whole.
    if (rows.size() > 3 && e.what == event::kind::call) {
      // The third row is wrapped again two columns narrower to make room for the dots: in a lane
      // of 16, 13 columns and ".." fill the 15 available.
      rows.resize(3);
      rows[2] = wrap(rows[2], w - 3, how.decode_koi8)[0] + "..";
    }
    for (size_t r = 0; r < rows.size(); r++) {
      if (r == 0)
        printf("%8.3f ", e.t);
      else
        printf("         ");
      // The empty string padded to left columns moves the row under its heading; continuation rows
      // have blanks in place of the time.
      printf("%*s%s\n", left[static_cast<size_t>(lane_of[i])], "", rows[r].c_str());
    }
  }
  // The next batch starts afresh, with its own heading and widths.
  how.pending.clear();
}

// The letter order is the one common/koi8.h encodes with.
std::string printable(const std::string &bytes, bool decode_koi8) {
  std::string s;
  // The byte must be unsigned: as a negative char, a letter above 0x7f would pass the test for
  // control bytes and be escaped.
  for (unsigned char b : bytes) {
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      s += format("\\x%02x", b);
      continue;
    }
    // Without decoding, high bytes pass through as they are, so UTF-8 output stays whole.
    if (b < 0x80 || !decode_koi8) {
      s += static_cast<char>(b);
      continue;
    }
    char32_t c;
    // The low five bits pick one of 32 letters; from 0xe0 up they are capitals, which Unicode
    // places 0x20 lower. Byte 0xc1 gives U+0430 and 0xe1 gives U+0410.
    if (b >= 0xc0)
      c = koi8_order[b & 0x1f] - (b >= 0xe0 ? 0x20 : 0);
    else if (b == 0xa3)
      c = U'ё';
    else if (b == 0xb3)
      c = U'Ё';
    else {
      s += format("\\x%02x", b);
      continue;
    }
    // Two bytes are enough for any code point from U+0080 to U+07FF, which covers these letters:
    // U+0430 becomes d0 b0.
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}
