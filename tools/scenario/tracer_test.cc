// The tracer on the real programs: who wrote each line, the order of the
// calls that depend on one another, the objects' values after each change,
// every fork, exec and end. Each test runs the programs in a private IPC
// namespace and judges the event list.

#include <sys/wait.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "lab.h"
#include "sandbox/spawn.h"
#include "tracer.h"

namespace {

using tracer::event;

// The programs, in the test directory, traced from their exec on.
struct traced : lab::test {
  tracer::session session;
  std::vector<event> log;
  std::map<int, std::string> terminal; // what each terminal (the runner's side) received
  std::map<int, std::string> slave;    // and its name, as /proc names the programs' side
  std::map<pid_t, std::string> name;   // what each pid runs, from its exec

  void SetUp() override {
    lab::test::SetUp();
    std::string why = tracer::unavailable();
    if (!why.empty())
      GTEST_SKIP() << "tracing is not possible here: " << why;
#ifdef __SANITIZE_ADDRESS__
    // LeakSanitizer's check at exit would ptrace the process, which is traced.
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0", 1);
#endif
    ASSERT_TRUE(tracer::open(session, why)) << why;
  }

  void TearDown() override {
    for (const event &e : tracer::close(session))
      log.push_back(e);
    for (auto &[fd, bytes] : terminal)
      ::close(fd);
    lab::test::TearDown();
  }

  // Starts a program of the build, under its name `as`, in the test
  // directory, on a terminal of its own; `group` 0 leads a group of its own.
  pid_t start(const std::string &program, std::vector<std::string> argv, const std::string &as = "") {
    std::string file = as.empty() ? program : as;
    if (access(path(file).c_str(), X_OK) != 0)
      install(program, file);
    tracer::launch l;
    EXPECT_TRUE(tracer::prepare(l));
    sandbox::spawn_options o;
    o.argv = argv;
    o.cwd = dir;
    o.stdout_to = sandbox::sink::pty;
    o.stderr_to = sandbox::sink::same_as_stdout;
    o.uid = lab::user();
    o.keep_fds = {l.go_read};
    std::string exe = path(file);
    std::vector<char *> args;
    for (auto &a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    sandbox::child c = sandbox::spawn_call(o, [&] {
      if (tracer::child_side(l) != 0)
        return 126;
      execv(exe.c_str(), args.data());
      return 127;
    });
    EXPECT_TRUE(c.ok()) << c.why();
    std::string why;
    EXPECT_TRUE(tracer::attach(session, l, c.pid, why)) << why;
    terminal[c.out] = "";
    slave[c.out] = ptsname(c.out);
    return c.pid;
  }

  void read_terminals() {
    for (auto &[fd, bytes] : terminal) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    }
  }

  // Runs the tracer until `done` holds for the log; false at the deadline.
  bool until(const std::function<bool()> &done, double seconds = 10) {
    std::vector<int> fds;
    for (const auto &kv : terminal)
      fds.push_back(kv.first);
    double end = now() + seconds;
    while (!done()) {
      if (now() > end)
        return false;
      for (const event &e : tracer::wait(session, 0.05, fds)) {
        if (e.what == event::exec)
          name[e.pid] = e.program.substr(e.program.rfind('/') + 1);
        log.push_back(e);
      }
      read_terminals();
    }
    return true;
  }

  static double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // The log as text, for a failure's message.
  std::string dump() const {
    static const char *const kinds[] = {"exec",      "fork",    "output",  "waits", "returned", "repeated",
                                        "delivered", "stopped", "reniced", "ended", "adopted",  "changed"};
    std::string s;
    for (size_t i = 0; i < log.size(); i++) {
      const event &e = log[i];
      char head[64];
      snprintf(head, sizeof head, "%3zu %.6f %d %s ", i, e.t, e.pid, kinds[e.what]);
      s += head;
      switch (e.what) {
      case event::output:
        s += lab::show(e.bytes) + " -> " + e.target;
        break;
      case event::changed:
        s += e.object + " " + std::to_string(e.id) + (e.made ? " made" : "") + (e.gone ? " gone" : "") + " by " +
             e.call + ":";
        for (long v : e.values)
          s += " " + std::to_string(v);
        break;
      case event::fork:
      case event::adopted:
        s += std::to_string(e.peer);
        break;
      case event::ended:
        s += std::to_string(e.status);
        break;
      case event::exec:
        s += e.program;
        break;
      default:
        s += e.call + " " + e.text + (e.count ? " x" + std::to_string(e.count) : "");
      }
      s += "\n";
    }
    return s;
  }

  // The index of the first event after `from` that `is` holds for, or -1.
  long find(const std::function<bool(const event &)> &is, long from = -1) const {
    for (size_t i = static_cast<size_t>(from + 1); i < log.size(); i++)
      if (is(log[i]))
        return static_cast<long>(i);
    return -1;
  }

  bool ended(pid_t pid) const {
    return find([&](const event &e) { return e.what == event::ended && e.pid == pid; }) >= 0;
  }

  // The lines of the log, as "pid: bytes", in order.
  std::vector<std::pair<pid_t, std::string>> lines() const {
    std::vector<std::pair<pid_t, std::string>> v;
    std::map<pid_t, std::string> partial;
    for (const event &e : log) {
      if (e.what != event::output)
        continue;
      std::string &p = partial[e.pid];
      p += e.bytes;
      for (size_t nl; (nl = p.find('\n')) != std::string::npos; p.erase(0, nl + 1))
        v.emplace_back(e.pid, p.substr(0, nl));
    }
    return v;
  }

  long line_at(pid_t pid, const std::string &bytes) const {
    std::map<pid_t, std::string> partial;
    for (size_t i = 0; i < log.size(); i++) {
      const event &e = log[i];
      if (e.what != event::output || e.pid != pid)
        continue;
      std::string &p = partial[e.pid];
      p += e.bytes;
      for (size_t nl; (nl = p.find('\n')) != std::string::npos; p.erase(0, nl + 1))
        if (p.substr(0, nl) == bytes)
          return static_cast<long>(i);
    }
    return -1;
  }

  // Every terminal received exactly the writes the log gives it, in the
  // log's order.
  void expect_terminals_match() {
    read_terminals();
    for (const auto &[fd, bytes] : terminal) {
      std::string written;
      for (const event &e : log)
        if (e.what == event::output && e.target == slave[fd])
          written += e.bytes;
      EXPECT_TRUE(lab::same_bytes(bytes, written)) << "terminal " << slave[fd];
    }
  }

  // Nothing a process does comes before its start or its fork, nor after
  // its end.
  void expect_lives_in_order(const std::vector<pid_t> &started) {
    std::map<pid_t, long> born, died;
    for (pid_t p : started)
      born[p] = -1;
    for (size_t i = 0; i < log.size(); i++) {
      const event &e = log[i];
      if (e.what == event::fork)
        born[e.peer] = static_cast<long>(i);
      if (e.what == event::changed || e.what == event::adopted)
        continue;
      if (e.what != event::fork || e.pid != 0) {
        EXPECT_TRUE(born.count(e.pid)) << "event " << i << " of pid " << e.pid << " before its fork";
        EXPECT_FALSE(died.count(e.pid)) << "event " << i << " of pid " << e.pid << " after its end";
      }
      if (e.what == event::ended)
        died[e.pid] = static_cast<long>(i);
    }
  }
};

bool is_call(const event &e, pid_t pid, const std::string &call) {
  return e.what == event::returned && e.pid == pid && e.call == call;
}

// The semaphore set's values, each change with the process it names.
std::vector<std::pair<std::vector<long>, pid_t>> sem_changes(const std::vector<event> &log) {
  std::vector<std::pair<std::vector<long>, pid_t>> v;
  for (const event &e : log)
    if (e.what == event::changed && e.object == "sem")
      v.emplace_back(e.values, e.pid);
  return v;
}

TEST_F(traced, gate_pair_values_after_each_change_and_the_wake_in_order) {
  pid_t g1 = start("gate1", {"./gate1"});
  ASSERT_TRUE(until([&] { return find([&](const event &e) { return e.what == event::waits && e.pid == g1; }) >= 0; }))
      << "gate1 never waits";
  const event &w = log[static_cast<size_t>(find([&](const event &e) { return e.what == event::waits; }))];
  EXPECT_EQ(g1, w.pid);
  EXPECT_EQ("semop", w.call);
  pid_t g2 = start("gate2", {"./gate2"});
  ASSERT_TRUE(until([&] { return ended(g1) && ended(g2); }));
  SCOPED_TRACE(dump());

  auto line = [&](pid_t pid, const char *utf8) { return line_at(pid, lab::koi8(utf8)); };
  long g1_first = line(g1, "sem:Начальные значения семафоров 1  1  1");
  long g1_second = line(g1, "sem: Значения семафоров 2  3  4");
  long g2_first = line(g2, "gate2: Значения семафоров 2  3  4");
  long g1_third =
      std::max(line(g1, "gate1: Значения семафоров 0  3  4"), line(g1, "gate1: Значения семафоров 2  3  4"));
  long waits = find([&](const event &e) { return e.what == event::waits && e.pid == g1; });
  long lower = find(
      [&](const event &e) { return is_call(e, g2, "semtimedop") && e.text.find("sem_op=-2") != std::string::npos; });
  long released = find(
      [&](const event &e) { return is_call(e, g1, "semtimedop") && e.text.find("sem_op=0") != std::string::npos; });
  EXPECT_LT(-1, g1_first);
  EXPECT_LT(g1_first, g1_second);
  EXPECT_LT(g1_second, waits);
  EXPECT_LT(waits, g2_first);
  EXPECT_LT(g2_first, lower);
  EXPECT_LT(lower, released) << "gate1's wait returns before gate2's semop that ends it";
  EXPECT_LT(released, g1_third);

  // 0 0 0 as made, then 1 1 1, 2 3 4, 0 3 4, and 2 3 4 again if gate2's
  // undo comes before gate1 removes the set.
  auto changes = sem_changes(log);
  std::vector<std::vector<long>> values;
  for (const auto &c : changes)
    values.push_back(c.first);
  ASSERT_GE(changes.size(), 5u);
  EXPECT_EQ((std::vector<long>{0, 0, 0}), changes[0].first);
  EXPECT_EQ(g1, changes[0].second);
  EXPECT_EQ((std::vector<long>{1, 1, 1}), changes[1].first);
  EXPECT_EQ((std::vector<long>{2, 3, 4}), changes[2].first);
  EXPECT_EQ(g1, changes[2].second);
  EXPECT_EQ((std::vector<long>{0, 3, 4}), changes[3].first);
  EXPECT_EQ(g2, changes[3].second);
  bool undo = changes.size() == 6;
  if (undo) {
    EXPECT_EQ((std::vector<long>{2, 3, 4}), changes[4].first);
    EXPECT_EQ(g2, changes[4].second);
  }
  EXPECT_TRUE(changes.back().first.empty()) << "the set is removed last";
  EXPECT_EQ(g1, changes.back().second);

  // Every reading of the set (GETALL) returns the values the log shows
  // last before it.
  std::vector<long> now;
  for (const event &e : log) {
    if (e.what == event::changed && e.object == "sem")
      now = e.values;
    if (e.what != event::returned || e.call != "semctl" || e.text.find("GETALL") == std::string::npos)
      continue;
    // A reading after the removal fails.
    std::string read = now.size() == 3 ? "[" + std::to_string(now[0]) + ", " + std::to_string(now[1]) + ", " +
                                             std::to_string(now[2]) + "]) = 0"
                                       : ") = -1 EINVAL";
    EXPECT_NE(std::string::npos, e.text.find(read)) << e.text;
  }

  for (pid_t p : {g1, g2}) {
    long end = find([&](const event &e) { return e.what == event::ended && e.pid == p; });
    EXPECT_EQ(0, log[end].status) << p;
  }
  expect_terminals_match();
  expect_lives_in_order({g1, g2});
}

} // namespace
