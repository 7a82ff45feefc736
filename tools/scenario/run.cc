// One scenario's run: its clock, the one way into its model and its
// timeline (post), and the checks.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "run.h"
#include "sandbox/status.h"
#include "text.h"

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Event times, deadlines and a process's start and end are compared on this scale, so a time taken
// straight from monotonic_seconds() must have t0 subtracted first.
double now(const scenario_run &run) { return monotonic_seconds() - run.t0; }
bool stopped(const scenario_run &run) { return *run.config.stop_signal != 0 || run.quit; }

// --- the timeline ---

void post(scenario_run &run, event e) {
  // The model takes in the event before it is shown, and the move into the list comes last because
  // both calls still read e.
  apply(run.model, e);
  show(run.how, e);
  run.events.push_back(std::move(e));
}

event about(const scenario_run &run, const process &p, event::kind what) {
  event e;
  e.t = now(run);
  e.what = what;
  // A process without a positive pid of its own is told under its leader's.
  e.pid = p.pid > 0 ? p.pid : p.leader;
  e.lane = p.lane;
  e.label = p.label;
  return e;
}

static void runner_event(scenario_run &run, event::kind what, const std::string &text) {
  event e;
  e.t = now(run);
  e.what = what;
  e.lane = e.label = runner_lane;
  e.text = text;
  post(run, e);
}

void say(scenario_run &run, const std::string &text) { runner_event(run, event::kind::runner_note, text); }
void figure(scenario_run &run, const std::string &text) { runner_event(run, event::kind::figure, text); }

// --- the sources' defaults ---

sandbox::child event_source::launch(scenario_run &run, const sandbox::spawn_options &o,
                                    const std::function<int()> &body) {
  (void)run;
  // An empty `body` tests false, and then the program of o.argv is started instead.
  return body ? sandbox::spawn_call(o, body) : sandbox::spawn(o);
}

void event_source::wait(scenario_run &run, double seconds, const std::vector<int> &fds) {
  (void)run;
  std::vector<struct pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds)
    polled.push_back({fd, POLLIN, 0});
  // ppoll wants whole seconds and nanoseconds below 1e9 apart: 1.25 becomes 1 s and 250000000 ns.
  auto whole = static_cast<time_t>(seconds);
  struct timespec ts = {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
  // The result is dropped: a timeout, a readable descriptor and a signal all just end the wait
  // early or on time, and the caller looks for itself at what happened.
  ppoll(polled.data(), polled.size(), &ts, nullptr);
}

// Takes the union of the matching held spans, cut to p's life, from that life's length. A life
// from 2 to 10 with spans 3 to 6 and 5 to 7 (in run time) loses 3 + 1 seconds and gives 4.
double own_seconds(const scenario_run &run, const process &p, const std::vector<const process *> &waits_for) {
  double from = p.start_time, to = p.ended ? p.end_time : now(run), held = 0, reached = from;
  std::vector<std::pair<double, double>> spans;
  for (const held_span &h : run.source->held_up())
    if (h.pid == p.pid ||
        std::any_of(waits_for.begin(), waits_for.end(), [&](const process *q) { return q && q->pid == h.pid; }))
      spans.emplace_back(h.from, h.to);
  // Sorting by start is what lets the single mark `reached` tell which moments are already
  // counted.
  std::sort(spans.begin(), spans.end());
  // Spans of several processes overlap: each moment counts once.
  for (auto [a, b] : spans) {
    // Spans are on the monotonic clock, p's times count from t0. A span outside p's life, or
    // wholly inside one already counted, ends up with b <= a and adds nothing.
    a = std::max(a - run.t0, reached);
    b = std::min(b - run.t0, to);
    if (b > a) {
      held += b - a;
      reached = b;
    }
  }
  return to - from - held;
}

// --- checks ---

void fail(scenario_run &run, const std::string &what) {
  // The script is not interrupted: a failure is kept and shown, and the caller decides whether to
  // go on.
  run.failures.push_back(what);
  runner_event(run, event::kind::verdict, what);
}

bool expect(scenario_run &run, bool ok, const std::string &what) {
  if (!ok)
    fail(run, what);
  return ok;
}

std::string how_ended(const process &p) {
  if (!p.ended)
    return "it is still running";
  return p.status_known ? "it ended with " + sandbox::wait_status_text(p.status) : "its status is unknown";
}

bool expect_status(scenario_run &run, const process &p, int ws, const std::string &why) {
  // A process still running, or one whose status is unknown, fails here whatever `ws` is.
  bool same = p.ended && p.status_known && sandbox::status::from_wait(p.status) == sandbox::status::from_wait(ws);
  return expect(run, same,
                format("%s ends with %s: %s", p.label.c_str(), sandbox::wait_status_text(ws).c_str(), why.c_str()) +
                    " (" + how_ended(p) + ")");
}

std::vector<printed_line> terminal_lines(const scenario_run &run, const process &p) {
  std::vector<printed_line> all;
  // p is recognised by address, so it must be the model's own entry, not a copy. The test for an
  // empty terminal keeps processes with none recorded from matching each other.
  for (const process &q : run.model.processes)
    if (&q == &p || (!q.started && !p.terminal.empty() && q.terminal == p.terminal))
      all.insert(all.end(), q.lines.begin(), q.lines.end());
  // Stable, so lines with equal times keep the order in which their process printed them.
  std::stable_sort(all.begin(), all.end(), [](const printed_line &a, const printed_line &b) { return a.t < b.t; });
  return all;
}

static std::string quoted(const scenario_run &run, const std::string &bytes) {
  return "\"" + printable(bytes, run.how.decode_koi8) + "\"";
}

// Each position that differs is its own failed check, so one call can add several; a line that
// never came fails as "missing".
bool expect_lines(scenario_run &run, const process &p, const std::vector<std::vector<std::string>> &want) {
  const auto &got = p.lines;
  bool ok = true;
  for (size_t n = 0; n < want.size(); n++) {
    if (n < got.size() && std::find(want[n].begin(), want[n].end(), got[n].bytes) != want[n].end())
      continue;
    std::string alternatives;
    for (const auto &w : want[n])
      alternatives += (alternatives.empty() ? "" : " or ") + quoted(run, w);
    ok = expect(run, false,
                format("%s line %zu is ", p.label.c_str(), n + 1) + alternatives + ", not " +
                    (n < got.size() ? quoted(run, got[n].bytes) : std::string("missing")));
  }
  // Only a surplus is left to report, since the loop has already failed each line that is lacking.
  if (got.size() > want.size())
    ok = expect(run, false, format("%s prints %zu lines, not %zu", p.label.c_str(), want.size(), got.size()));
  return ok;
}
