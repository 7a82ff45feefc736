// The loop of one scenario's run. See loop.h.

#include <sys/stat.h>
#include <sys/types.h>

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "keeper.h"
#include "loop.h"
#include "objects.h"
#include "processes.h"
#include "sampler.h"
#include "sandbox/status.h"
#include "text.h"
#include "tracer_source.h"
#include "workdir.h"

static double realtime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void tick(scenario_run &run, int ms) {
  std::vector<int> fds;
  for (const handles &h : run.io) {
    if (h.pty >= 0)
      fds.push_back(h.pty);
    if (h.data_fd >= 0)
      fds.push_back(h.data_fd);
  }
  run.source->wait(run, ms / 1000.0, fds);
  read_terminals(run, false);
  run.source->poll(run);
  if (!run.source->collects())
    reap(run);
}

bool until(scenario_run &run, const std::function<bool()> &done, double seconds, const std::string &what) {
  double start = monotonic_seconds();
  double limit = std::min(start + seconds, run.deadline);
  for (;;) {
    // A start that failed is a failure already told: what comes after it
    // would only wait out its deadline.
    if (stopped(run) || run.start_failed)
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
// working directory, from the build's lists of them (LAB_PROGRAMS, aliases
// included, and LAB_ALIASES, each ALIAS=PROGRAM). An alias missing beside
// the runner falls back to the program it copies. Each link is a file made
// and removed again: a run links what its commands and launchers start
// (its programs), but at the stops of --step, where a person may start
// any program there, every one.
static void link_programs(const scenario_run &run, const scenario &sc) {
  std::map<std::string, std::string> copies;
  for (const std::string &pair : words(LAB_ALIASES))
    copies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  std::vector<std::string> names = words(LAB_PROGRAMS);
  if (!run.config.step)
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string &n) {
                                 return std::find(sc.programs.begin(), sc.programs.end(), n) == sc.programs.end();
                               }),
                names.end());
  const std::string dir = run.config.bindir + "/";
  for (const std::string &name : names) {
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
  for (const process &p : run.model.processes) {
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
  for (const std::string &text : remove_leftovers(run.config.private_ipc)) {
    if (killed)
      say(run, text);
    else
      fail(run, text);
  }
  look_at_objects(run);
  // A scenario file's directory is the person's: the runner leaves it as it is.
  if (run.config.directory.empty())
    remove_tree(run.dir);
  for (const process &p : run.model.processes)
    if (p.started)
      forget_group(p.group);
}

// The source of one scenario's events: the tracer, or where the runner
// cannot trace (or --sampled) the sampler.
static std::unique_ptr<event_source> make_source(const settings &config) {
  return config.traced ? make_tracer_source(config.show_calls) : make_sampler();
}

bool run_scenario(const scenario &sc, const settings &config) {
  scenario_run run(config);
  run.model.runner = getpid();
  run.how.lane_names = sc.lanes;
  run.how.lane_names.insert(run.how.lane_names.end(), {runner_lane, kernel_lane});
  printf("\n== %s: %s\n   by hand, in %s:\n", sc.name, sc.what,
         (config.directory.empty() ? config.bindir : config.directory).c_str());
  for (const char *l : sc.by_hand)
    printf("     %s\n", l);
  printf("\n");

  std::string pattern = temporary_directory() + "/scenario-XXXXXX";
  // Held until the directory is gone: a run killed before that leaves it
  // for the next run to remove. A file's own directory is neither locked
  // nor marked: no run ever takes it for a left one.
  int lock = -1;
  if (!config.directory.empty()) {
    run.dir = config.directory;
  } else if (!mkdtemp(pattern.data())) {
    printf("-- %s: cannot make a working directory: %s\n", sc.name, strerror(errno));
    return false;
  } else {
    run.dir = pattern;
    lock = lock_working_directory(run.dir);
    link_programs(run, sc);
  }
  std::string missing;
  for (const char *p : sc.programs)
    if (!exists(run.dir + "/" + p))
      missing += std::string(missing.empty() ? "" : ", ") + p;
  if (!missing.empty()) {
    if (config.directory.empty())
      remove_tree(run.dir);
    if (lock >= 0)
      close(lock);
    printf("-- %s: cannot run: %s missing in %s (build it)\n", sc.name, missing.c_str(), config.bindir.c_str());
    return false;
  }
  run.source = make_source(config);

  show_header(run.how);
  run.t0 = monotonic_seconds();
  run.t0_real = realtime();
  run.deadline = run.t0 + sc.seconds;
  sc.script(run);
  // The last bytes and ends come a moment later.
  double settle = monotonic_seconds() + 0.2;
  while (!stopped(run) && monotonic_seconds() < settle) {
    bool quiet =
        std::all_of(run.model.processes.begin(), run.model.processes.end(), [](const process &p) { return p.ended; }) &&
        std::all_of(run.io.begin(), run.io.end(), [](const handles &h) { return h.pty < 0; });
    if (quiet)
      break;
    tick(run, run.source->quiet_ms());
  }
  if (config.at_end)
    config.at_end(run);
  tear_down(run);
  flush_lanes(run.how);
  if (lock >= 0)
    close(lock);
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
