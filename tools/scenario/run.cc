// One scenario's run: its working directory of links to the programs, the
// loop that waits on its processes, the checks, and the end that leaves
// nothing behind.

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
#include "sampler.h"
#include "sandbox/procfs.h"
#include "sandbox/status.h"
#include "scenarios.h"
#include "step.h"
#include "text.h"
#include "tracer_source.h"

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static double realtime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double now(const scenario_run &run) { return monotonic_seconds() - run.t0; }
bool stopped(const scenario_run &run) { return *run.config.stop_signal != 0 || run.quit; }

// --- the timeline ---

// Shows what no source can precede any more.
static void show_released(scenario_run &run, bool all) {
  for (const event &e : release(run.events, now(run), all))
    show(run.how, e);
}

void post(scenario_run &run, event e) {
  add(run.events, std::move(e));
  if (run.events.hold == 0)
    show_released(run, false);
}

event about(const scenario_run &run, const process &p, event::kind what) {
  event e;
  e.t = now(run);
  e.what = what;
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

// --- waiting ---

sandbox::child event_source::launch(scenario_run &run, process &p, const sandbox::spawn_options &o,
                                    const std::function<int()> &body) {
  (void)run, (void)p;
  return body ? sandbox::spawn_call(o, body) : sandbox::spawn(o);
}

void event_source::wait(scenario_run &run, double seconds, const std::vector<int> &fds) {
  (void)run;
  std::vector<struct pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds)
    polled.push_back({fd, POLLIN, 0});
  auto whole = static_cast<time_t>(seconds);
  struct timespec ts = {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
  ppoll(polled.data(), polled.size(), &ts, nullptr);
}

double own_seconds(const scenario_run &run, const process &p, const std::vector<const process *> &waits_for) {
  double from = p.start_time, to = p.ended ? p.end_time : now(run), held = 0, reached = from;
  std::vector<std::pair<double, double>> spans;
  for (const held_span &h : run.source->held_up())
    if (h.pid == p.pid ||
        std::any_of(waits_for.begin(), waits_for.end(), [&](const process *q) { return q && q->pid == h.pid; }))
      spans.emplace_back(h.from, h.to);
  std::sort(spans.begin(), spans.end());
  // Spans of several processes overlap: each moment counts once.
  for (auto [a, b] : spans) {
    a = std::max(a - run.t0, reached);
    b = std::min(b - run.t0, to);
    if (b > a) {
      held += b - a;
      reached = b;
    }
  }
  return to - from - held;
}

void tick(scenario_run &run, int ms) {
  std::vector<int> fds;
  for (const auto &p : run.processes) {
    if (p.pty >= 0)
      fds.push_back(p.pty);
    if (p.data_fd >= 0)
      fds.push_back(p.data_fd);
  }
  run.source->wait(run, ms / 1000.0, fds);
  read_terminals(run, false);
  run.source->poll(run);
  if (!run.source->collects())
    reap(run);
  show_released(run, false);
}

bool until(scenario_run &run, const std::function<bool()> &done, double seconds, const std::string &what) {
  double start = monotonic_seconds();
  double limit = std::min(start + seconds, run.deadline);
  for (;;) {
    if (stopped(run))
      return false;
    if (done()) {
      tick(run, 0); // the objects once more, as they are now that it holds
      return true;
    }
    if (monotonic_seconds() >= limit) {
      fail(run, format("gave up after %.1f s waiting for %s", monotonic_seconds() - start, what.c_str()));
      return false;
    }
    tick(run, run.source->quiet_ms());
  }
}

// --- checks ---

void fail(scenario_run &run, const std::string &what) {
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
  bool same = p.ended && p.status_known && sandbox::status::from_wait(p.status) == sandbox::status::from_wait(ws);
  return expect(run, same,
                format("%s ends with %s: %s", p.label.c_str(), sandbox::wait_status_text(ws).c_str(), why.c_str()) +
                    " (" + how_ended(p) + ")");
}

std::vector<printed_line> terminal_lines(const scenario_run &run, const process &p) {
  std::vector<printed_line> all;
  for (const process &q : run.processes)
    if (&q == &p || (!q.started && !p.terminal.empty() && q.terminal == p.terminal))
      all.insert(all.end(), q.lines.begin(), q.lines.end());
  std::stable_sort(all.begin(), all.end(), [](const printed_line &a, const printed_line &b) { return a.t < b.t; });
  return all;
}

static std::string quoted(const scenario_run &run, const std::string &bytes) {
  return "\"" + printable(bytes, run.how.decode_koi8) + "\"";
}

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
  if (got.size() > want.size())
    ok = expect(run, false, format("%s prints %zu lines, not %zu", p.label.c_str(), want.size(), got.size()));
  return ok;
}

// --- the working directory ---

static bool exists(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The words of a list the build gives, blank-separated.
static std::vector<std::string> words(const std::string &list) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = list.find_first_not_of(' ', at)) != std::string::npos;) {
    size_t end = list.find(' ', at);
    out.push_back(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return out;
}

// The programs, and the names the launchers start them by, as links in the
// working directory: the build's lists of them (LAB_PROGRAMS, aliases
// included, and LAB_ALIASES, each ALIAS=PROGRAM). An alias missing beside
// the runner falls back to the program it copies.
static void link_programs(const scenario_run &run) {
  std::map<std::string, std::string> copies;
  for (const std::string &pair : words(LAB_ALIASES))
    copies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  const std::string dir = run.config.bindir + "/";
  for (const std::string &name : words(LAB_PROGRAMS)) {
    std::string from = dir + name;
    if (!exists(from) && copies.count(name))
      from = dir + copies[name];
    if (exists(from)) [[maybe_unused]]
      int r = symlink(from.c_str(), (run.dir + "/" + name).c_str());
  }
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
static void remove_tree(const std::string &dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// --- the end ---

// Ends whatever still runs, collects every child, and removes what is left
// under key 75 and in the working directory.
static void tear_down(scenario_run &run) {
  int stop = *run.config.stop_signal;
  if (stop)
    say(run, format("stopped by %s: the runner ends everything it started", sandbox::signal_name(stop).c_str()));
  bool killed = stop != 0 || run.quit;
  for (const process &p : run.processes) {
    if (p.ended)
      continue;
    killed = true;
    if (!stop && !run.quit)
      fail(run, format("pid %d (%s) still runs at the end: %s", p.pid > 0 ? p.pid : p.leader, p.label.c_str(),
                       p.now_in.empty() ? "the runner kills it"
                                        : ("it waits in " + p.now_in + "; the runner kills it").c_str()));
    kill_process(p);
  }
  if (run.source->collects()) {
    read_terminals(run, true);
    run.source->finish(run);
  } else {
    collect_children(run);
    read_terminals(run, true);
    run.source->finish(run);
  }
  close_all(run);
  look_at_objects(run);
  // In the machine's namespace only what this user made is the runner's to
  // remove. An object is left as expected only where the runner killed its
  // owner before the owner's cleanup could run.
  for (const std::string &what : remove_leftovers(run.config.private_ipc)) {
    std::string text = what + " was left under key 75: the runner removes it";
    if (killed)
      say(run, text);
    else
      fail(run, text);
  }
  look_at_objects(run);
  show_released(run, true);
  remove_tree(run.dir);
}

// The source of one scenario's events: the tracer, or where the runner
// cannot trace (or --sampled) the sampler.
static std::unique_ptr<event_source> make_source(const settings &config) {
  return config.traced ? make_tracer_source(config.show_calls) : make_sampler();
}

bool run_scenario(const scenario &sc, const settings &config) {
  scenario_run run(config);
  run.how.lane_names = sc.lanes;
  run.how.lane_names.insert(run.how.lane_names.end(), {runner_lane, kernel_lane});
  printf("\n== %s: %s\n   by hand, in %s:\n", sc.name, sc.what, config.bindir.c_str());
  for (const char *l : sc.by_hand)
    printf("     %s\n", l);
  printf("\n");

  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scenario-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    printf("-- %s: cannot make a working directory: %s\n", sc.name, strerror(errno));
    return false;
  }
  run.dir = pattern;
  link_programs(run);
  std::string missing;
  for (const char *p : sc.programs)
    if (!exists(run.dir + "/" + p))
      missing += std::string(missing.empty() ? "" : ", ") + p;
  if (!missing.empty()) {
    remove_tree(run.dir);
    printf("-- %s: cannot run: %s missing in %s (build it)\n", sc.name, missing.c_str(), config.bindir.c_str());
    return false;
  }
  run.source = make_source(config);

  show_header(run.how);
  run.t0 = monotonic_seconds();
  run.t0_real = realtime();
  run.deadline = run.t0 + sc.seconds;
  sc.script(run);
  // The last bytes and ends (and a late source's last events) come a moment later.
  double settle = monotonic_seconds() + 0.2 + run.events.hold;
  while (!stopped(run) && monotonic_seconds() < settle) {
    bool quiet =
        std::all_of(run.processes.begin(), run.processes.end(), [](const process &p) { return p.ended && p.pty < 0; });
    if (quiet && run.events.hold == 0)
      break;
    tick(run, run.source->quiet_ms());
  }
  stop_at_end(run);
  tear_down(run);
  flush_lanes(run.how);
  if (config.finished)
    config.finished(sc, run);
  if (run.quit && !*config.stop_signal) {
    printf("-- %s: ended by q at step %d; everything it started is gone\n", sc.name, run.steps);
    return run.failures.empty();
  }
  if (stopped(run)) {
    printf("-- %s: interrupted; everything it started is gone\n", sc.name);
    return false;
  }
  if (run.failures.empty()) {
    printf("-- %s: as expected (%.1f s)\n", sc.name, now(run));
    return true;
  }
  printf("-- %s: NOT as expected:\n", sc.name);
  for (const auto &f : run.failures)
    printf("     %s\n", f.c_str());
  return false;
}
