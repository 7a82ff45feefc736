// The run's events as JSON lines. See event_json.h; the schema is the
// manual page's (tools/scenario.1), and a change here changes it there.

#include "event_json.h"

#include <nlohmann/json.hpp>

#include "object_words.h"
#include "sandbox/status.h"
#include "timeline.h"

namespace {

// Turns one event into one JSON object on one line. json_line writes the fields common to all
// kinds first, then switches on the kind to add that kind's own, calling helpers for the signal
// pair, for the full state of a kernel object and for raw bytes as hex. The same event member can
// land under different keys: `peer` becomes "group", "child", "target" or "collected_by" depending
// on the kind. No state is kept between calls, so lines can be made in any order.
const char *kind_name(event::kind k) {
  switch (k) {
  case event::kind::started:
    return "started";
  case event::kind::start_failed:
    return "start_failed";
  case event::kind::found:
    return "found";
  case event::kind::seen_asleep:
    return "seen_asleep";
  case event::kind::collected:
    return "collected";
  case event::kind::line:
    return "line";
  case event::kind::forked:
    return "forked";
  case event::kind::execed:
    return "execed";
  case event::kind::adopted:
    return "adopted";
  case event::kind::reniced:
    return "reniced";
  case event::kind::waits_in:
    return "waits_in";
  case event::kind::wait_ends:
    return "wait_ends";
  case event::kind::ended:
    return "ended";
  case event::kind::signal_sent:
    return "signal_sent";
  case event::kind::signal_taken:
    return "signal_taken";
  case event::kind::stopped:
    return "stopped";
  case event::kind::continued:
    return "continued";
  case event::kind::object_change:
    return "object_change";
  case event::kind::call:
    return "call";
  case event::kind::runner_note:
    return "runner_note";
  case event::kind::figure:
    return "figure";
  case event::kind::verdict:
    return "verdict";
  }
  // With no default label, a compiler that warns about unhandled enumerators can point out a kind
  // that has no name here.
  return "?";
}

const char *cause_name(event::cause c) {
  switch (c) {
  case event::cause::call:
    return "call";
  case event::cause::undo:
    return "undo";
  case event::cause::exit:
    return "exit";
  // Leaves the switch for the same "unknown" that a value outside the enumeration gets.
  case event::cause::unknown:
    break;
  }
  return "unknown";
}

// Two lower-case digits a byte, high half first: the bytes 0A C1 give "0ac1", and an empty string
// gives an empty one.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // Unsigned, because a KOI8-R letter has its top bit set: as a signed char, C1 would be negative
  // and index before `digits`.
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void signal_fields(nlohmann::json &j, int sig) {
  j["signal"] = sig;
  j["signal_name"] = sandbox::signal_name(sig);
}

// The flags are written even when false, so a reader can tell "no" from "not told"; only "key" and
// "name" depend on the object's type.
void object_fields(nlohmann::json &j, const event &e) {
  j["object"] = e.object;
  j["values"] = e.values;
  j["before"] = e.before;
  j["made"] = e.made;
  j["found"] = e.found;
  j["gone"] = e.gone;
  j["off_key"] = e.off_key;
  j["left_key"] = e.left_key;
  j["id"] = e.id;
  if (e.object == "sem" || e.object == "shm" || e.object == "msg")
    j["key"] = e.key;
  // A fifo with no text is the lab's own ./fifo and gets no "name"; one from a scenario file
  // carries its name in `text`.
  if (e.object == "mq" || e.object == "pipe" || (e.object == "fifo" && !e.text.empty()))
    j["name"] = e.text;
  j["mode"] = e.mode;
  j["size"] = e.size;
  j["cause"] = {{"kind", cause_name(e.why)}, {"pid", e.pid}, {"by", e.by}, {"call", e.call}, {"command", e.command}};
  j["words"] = change_words(e);
}

} // namespace

std::string json_line(const std::string &scenario, const event &e) {
  // The nested braces become an object because each inner list is a pair that begins with a
  // string. The library's default object sorts its keys, so the order here isn't the order in the
  // line.
  nlohmann::json j = {{"scenario", scenario}, {"t", e.t},       {"kind", kind_name(e.what)},
                      {"pid", e.pid},         {"lane", e.lane}, {"label", e.label}};
  // Left out when 0, so a reader must take a missing "together" as none.
  if (e.together != 0)
    j["together"] = e.together;
  switch (e.what) {
  case event::kind::started:
    j["command"] = e.text;
    // A peer of 0 means the process leads a group of its own: pid 100 with peer 0 gives 100, pid
    // 101 with peer 100 gives 100. The model applies the same rule.
    j["group"] = e.peer ? e.peer : e.pid;
    j["program"] = e.program;
    j["terminal"] = e.terminal;
    j["nice"] = e.nice;
    j["traced"] = e.traced;
    break;
  case event::kind::start_failed:
    break;
  case event::kind::found:
    j["traced"] = e.traced;
    break;
  case event::kind::seen_asleep:
    j["call"] = e.call;
    break;
  case event::kind::collected:
    j["status"] = e.status;
    break;
  case event::kind::line:
    // The bytes as written (KOI8-R), and as a person reads them.
    j["bytes_hex"] = hex(e.text);
    j["text"] = printable(e.text, /* decode_koi8 */ true);
    break;
  case event::kind::forked:
    j["child"] = e.peer;
    j["child_name"] = e.peer_name;
    j["thread"] = e.thread;
    break;
  case event::kind::execed:
    // The new program comes from `text` here, while a start carries it in `program`.
    j["program"] = e.text;
    break;
  case event::kind::reniced:
    j["nice"] = e.nice;
    break;
  case event::kind::waits_in:
    j["call"] = e.call;
    break;
  case event::kind::wait_ends:
    j["call"] = e.call;
    j["reaped"] = e.peer;
    break;
  case event::kind::ended: {
    j["thread"] = e.thread;
    j["status_known"] = e.status_known;
    // The raw wait status is kept beside its decoded form: 0x100 is written as "status" 256 with
    // "exit_code" 1. A death by signal has the signal pair in place of "exit_code".
    if (e.status_known) {
      auto st = sandbox::status::from_wait(e.status);
      j["status"] = e.status;
      if (st.how == sandbox::status::signaled)
        signal_fields(j, st.code);
      else
        j["exit_code"] = st.code;
    } else {
      j["collected_by"] = e.peer;
    }
    break;
  }
  case event::kind::signal_sent:
    signal_fields(j, e.signal_number);
    j["target"] = e.peer;
    j["target_name"] = e.peer_name;
    // This is the event's text; its `why` member is the cause of an object change and goes out
    // under "cause".
    j["why"] = e.text;
    break;
  case event::kind::signal_taken:
    signal_fields(j, e.signal_number);
    j["sender"] = e.peer;
    j["sender_name"] = e.peer_name;
    break;
  case event::kind::stopped:
    signal_fields(j, e.signal_number);
    break;
  case event::kind::object_change:
    object_fields(j, e);
    break;
  case event::kind::call:
    j["call"] = e.call;
    j["text"] = e.text;
    j["result"] = e.result;
    j["failed"] = e.failed;
    if (e.call == "repeated")
      j["count"] = e.count;
    j["object"] = e.object;
    break;
  case event::kind::adopted:
  case event::kind::continued:
    break;
  case event::kind::runner_note:
  case event::kind::figure:
  case event::kind::verdict:
    j["text"] = e.text;
    break;
  }
  // Text that is not UTF-8 (a call's quoted bytes are, but a remark may
  // quote a program's) gets U+FFFD in its place rather than no line at all.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
