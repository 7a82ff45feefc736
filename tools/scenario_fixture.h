// The runner as its tests start it: its copy and the programs' in the
// test's .bin/, its working directories in the test's tmp/, and the rows of
// its plain log read back. Shared by the runner's test files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace scenario_tests {

using lab::status;
using namespace std::chrono_literals;

inline const char *const programs[] = {"scenario", "gate1",    "gate2",      "seg1",       "seg2",     "qclient",
                                       "qserver",  "fifomake", "fifowrite1", "fifowrite2", "forkcopy", "repeat1",
                                       "repeat2",  "runpair",  "master",     "sigself"};

inline const char *const names[] = {"sem", "shm", "msg", "fifo", "forkcopy", "runpair", "master", "sigself"};

// The runner finds the programs in its own directory: the test's .bin/,
// where the harness also puts its copy of the runner.
struct scenario : lab::test {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void set_env(const char *name, const char *value) {
    const char *old = getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  void SetUp() override {
    lab::test::SetUp();
    ASSERT_EQ(mkdir(path(".bin").c_str(), 0755), 0);
    // Linked, not copied, where it can be: the runner is tens of megabytes.
    // replace() puts a file of its own in a link's place.
    for (const char *p : programs)
      link_in(p, std::string(".bin/") + p);
    // The runner's working directories go here, where the test can see them.
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path("tmp").c_str(), lab::user(), lab::user()), 0);
    }
    set_env("TMPDIR", path("tmp").c_str());
    set_env("LC_ALL", "C.UTF-8");
    set_env("COLUMNS", nullptr);
#ifdef __SANITIZE_ADDRESS__
    // LeakSanitizer checks at exit from a process of its own, which the
    // runner would see and show as one more child of the program.
    set_env("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
#endif
  }

  void TearDown() override {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
    lab::test::TearDown();
  }

  // A program of the build replaced by a script, as a hung program.
  void replace(const char *program, const std::string &script) {
    unlink(path(std::string(".bin/") + program).c_str());
    lab::write_file(path(std::string(".bin/") + program), "#!/bin/sh\n" + script + "\n", 0755);
  }

  lab::proc start(std::vector<std::string> args) {
    args.insert(args.begin(), "scenario");
    return lab::start({.argv = args, .stdout_to = lab::out::pipe});
  }

  // Waits until every run has ended, reading each one's output meanwhile so
  // that none fills its pipe and holds its run up.
  static bool all_end(const std::vector<lab::proc *> &runs, lab::duration d) {
    return lab::eventually(
        [&] {
          bool all = true;
          for (lab::proc *p : runs) {
            p->out();
            all = p->ended() && all;
          }
          return all;
        },
        d);
  }

  // Every process the log names, by the pids of "(pid N" and "forks pid N".
  static std::set<pid_t> pids_in(const std::string &log) {
    std::set<pid_t> pids;
    std::regex re(R"(\(pid ([0-9]+)|forks pid ([0-9]+))");
    for (std::sregex_iterator m(log.begin(), log.end(), re), end; m != end; ++m)
      pids.insert(std::stoi((*m)[1].matched ? (*m)[1].str() : (*m)[2].str()));
    return pids;
  }

  // Nothing outlives the runner: no process (one it left would have come to
  // the test, a subreaper, when the runner ended), no working directory.
  void expect_nothing_left(const std::string &log) {
    EXPECT_FALSE(pids_in(log).empty()) << log;
    EXPECT_EQ(lab::children(getpid()).size(), 0u) << log;
    DIR *d = opendir(path("tmp").c_str());
    ASSERT_NE(d, nullptr);
    for (struct dirent *e; (e = readdir(d));)
      EXPECT_TRUE(std::string(".") == e->d_name || std::string("..") == e->d_name) << "left in TMPDIR: " << e->d_name;
    closedir(d);
  }
};

// A row of the plain log: "  12.345  label       | text". The text is a
// regular expression over the whole rest of the row; {pid:LABEL} stands for
// the pid the runner gave when it started LABEL.
struct row {
  const char *label;
  const char *text;
  int times = 0;               // 0: at least once
  const char *or_in = nullptr; // another lane it may come in, by the order of the run
  bool or_none = false;        // or not at all, by the order of the run
};

inline std::string escaped(const std::string &s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

inline std::string with_pids(std::string text, const std::string &log) {
  static const std::regex ref(R"(\{pid:([^}]+)\})");
  std::smatch m;
  while (std::regex_search(text, m, ref)) {
    std::smatch started;
    std::regex re(escaped(m[1].str()) + R"( *\| \(pid ([0-9]+): )");
    std::string pid = std::regex_search(log, started, re) ? started[1].str() : "(no pid for " + m[1].str() + ")";
    text = m.prefix().str() + pid + m.suffix().str();
  }
  return text;
}

inline int count_rows(const std::string &log, const row &r) {
  std::string lane = r.or_in ? "(?:" + escaped(r.label) + "|" + escaped(r.or_in) + ")" : escaped(r.label);
  std::regex re(R"( *[0-9]+\.[0-9]{3}  )" + lane + R"( *\| )" + with_pids(r.text, log));
  int n = 0;
  for (const auto &line : lab::lines(log))
    n += std::regex_match(line, re);
  return n;
}

// The rows of one scenario's part of a plain log, from its "== NAME:"
// heading to its "-- NAME:" verdict.
struct log_row {
  double t;
  std::string label, text;
};

inline std::vector<log_row> rows_of(const std::string &log, const std::string &name) {
  std::vector<log_row> rows;
  size_t from = log.find("\n== " + name + ":");
  size_t to = log.find("\n-- " + name + ":", from);
  if (from == std::string::npos || to == std::string::npos)
    return rows;
  static const std::regex row(R"( *([0-9]+\.[0-9]{3})  (.*?) *\| (.*))");
  for (const auto &line : lab::lines(log.substr(from, to - from))) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      rows.push_back({std::stod(m[1].str()), m[2].str(), m[3].str()});
  }
  return rows;
}

} // namespace scenario_tests
