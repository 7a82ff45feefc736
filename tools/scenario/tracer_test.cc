// The tracer on the real programs: who wrote each line, the order of the
// calls that depend on one another, the objects' values after each change,
// every fork, exec and end. Each test runs the programs in a private IPC
// namespace and judges the event list.

#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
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
    session.directories = {dir};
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
  pid_t start(const std::string &program, std::vector<std::string> argv, const std::string &as = "", pid_t group = 0) {
    std::string file = as.empty() ? program : as;
    if (program[0] != '/' && access(path(file).c_str(), X_OK) != 0)
      install(program, file);
    std::string exe = program[0] == '/' ? program : path(file);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (auto &a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    return start_call(
        [&] {
          execv(exe.c_str(), args.data());
          return 127;
        },
        group);
  }

  // The test's own code in a traced child, as the runner's reader is.
  pid_t start_call(const std::function<int()> &body, pid_t group = 0) {
    tracer::launch l;
    EXPECT_TRUE(tracer::prepare(l));
    sandbox::spawn_options o;
    o.cwd = dir;
    o.group = group;
    o.stdout_to = sandbox::sink::pty;
    o.stderr_to = sandbox::sink::same_as_stdout;
    o.uid = lab::user();
    o.keep_fds = {l.go_read};
    sandbox::child c = sandbox::spawn_call(o, [&] { return tracer::child_side(l) != 0 ? 126 : body(); });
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
    static const char *const kinds[] = {"exec",    "fork",    "output", "waits",   "returned",  "repeated", "delivered",
                                        "stopped", "reniced", "ended",  "adopted", "uncertain", "changed"};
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
             e.call + (e.command.empty() ? "" : " " + e.command) + ":";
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

// In a namespace shared with a process the tracer does not trace, that
// process's change is not put down to the traced call that comes after it:
// the kernel's own record (sempid) names who made it.
TEST_F(traced, a_change_by_an_untraced_process_is_credited_to_it) {
  int id = lab::make_sem(3, 0777, lab::user());
  ASSERT_GE(id, 0);
  std::string flag = path("changed");
  pid_t pid = start_call([&] {
    (void)semget(SHARED_KEY, 3, 0777); // the tracer first sees the set
    // Meanwhile another process changes it (access is no call the tracer stops).
    for (int i = 0; i < 10000 && access(flag.c_str(), F_OK) != 0; i++)
      usleep(1000);
    (void)semget(SHARED_KEY, 3, 0777); // changes nothing
    return 0;
  });
  ASSERT_TRUE(until([&] {
    return std::count_if(log.begin(), log.end(), [&](const event &e) { return is_call(e, pid, "semget"); }) == 1;
  })) << dump();
  unsigned short values[3] = {3, 5, 7};
  ASSERT_EQ(semctl(id, 0, SETALL, values), 0);
  lab::write_file(flag, "");
  ASSERT_TRUE(until([&] {
    return std::any_of(log.begin(), log.end(), [&](const event &e) { return e.what == event::ended && e.pid == pid; });
  })) << dump();
  auto changes = sem_changes(log);
  auto it = std::find_if(changes.begin(), changes.end(), [](const auto &c) {
    return c.first == std::vector<long>{3, 5, 7};
  });
  ASSERT_NE(it, changes.end()) << dump();
  EXPECT_EQ(it->second, getpid()) << "3 5 7 by the test's SETALL, not by the traced semget\n" << dump();
}

TEST_F(traced, gate_pair_values_after_each_change_and_the_wake_in_order) {
  pid_t g1 = start("gate1", {"./gate1"});
  ASSERT_TRUE(until([&] { return find([&](const event &e) { return e.what == event::waits && e.pid == g1; }) >= 0; }))
      << "gate1 never waits";
  const event &w = log[static_cast<size_t>(find([&](const event &e) { return e.what == event::waits; }))];
  EXPECT_EQ(w.pid, g1);
  EXPECT_EQ(w.call, "semop");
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
  EXPECT_GT(g1_first, -1);
  EXPECT_LT(g1_first, g1_second);
  EXPECT_LT(g1_second, waits);
  EXPECT_LT(waits, g2_first);
  EXPECT_LT(g2_first, lower);
  EXPECT_LT(lower, released) << "gate1's wait returns before gate2's semop that ends it";
  EXPECT_LT(released, g1_third);

  // 0 0 0 as made, then 1 1 1, 2 3 4, 0 3 4, and 2 3 4 again if gate2's
  // undo comes before gate1 removes the set.
  auto changes = sem_changes(log);
  ASSERT_GE(changes.size(), 5u);
  EXPECT_EQ(changes[0].first, (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(changes[0].second, g1);
  EXPECT_EQ(changes[1].first, (std::vector<long>{1, 1, 1}));
  EXPECT_EQ(changes[2].first, (std::vector<long>{2, 3, 4}));
  EXPECT_EQ(changes[2].second, g1);
  EXPECT_EQ(changes[3].first, (std::vector<long>{0, 3, 4}));
  EXPECT_EQ(changes[3].second, g2);
  bool undo = changes.size() == 6;
  if (undo) {
    EXPECT_EQ(changes[4].first, (std::vector<long>{2, 3, 4}));
    EXPECT_EQ(changes[4].second, g2);
  }
  EXPECT_TRUE(changes.back().first.empty()) << "the set is removed last";
  EXPECT_EQ(changes.back().second, g1);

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
    EXPECT_NE(e.text.find(read), std::string::npos) << e.text;
  }

  for (pid_t p : {g1, g2}) {
    long end = find([&](const event &e) { return e.what == event::ended && e.pid == p; });
    EXPECT_EQ(log[end].status, 0) << p;
  }
  expect_terminals_match();
  expect_lives_in_order({g1, g2});
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// runpair's workers share its terminal: each line is its writer's, each
// fork is told before its child does anything, and the worker that
// outlives runpair is adopted after runpair's end.
TEST_F(traced, runpair_workers_lines_forks_and_ends) {
  install("repeat1", "repeat1.out");
  install("repeat2", "repeat2.out");
  pid_t rp = start("runpair", {"./runpair", "1", "hello", "2", "world"});
  ASSERT_TRUE(until([&] { return ended(rp); }));
  std::vector<pid_t> kids;
  for (const event &e : log)
    if (e.what == event::fork && e.pid == rp)
      kids.push_back(e.peer);
  ASSERT_EQ(kids.size(), 2u) << dump();
  pid_t r1 = name[kids[0]] == "repeat1.out" ? kids[0] : kids[1], r2 = r1 == kids[0] ? kids[1] : kids[0];
  ASSERT_TRUE(until([&] { return line_at(r2, "repeat2: world") >= 0 && lines().size() >= 3; }));
  kill(r2, SIGTERM);
  ASSERT_TRUE(until([&] { return ended(r2); }));
  SCOPED_TRACE(dump());

  EXPECT_EQ(name[r1], "repeat1.out");
  EXPECT_EQ(name[r2], "repeat2.out");
  for (const auto &[pid, bytes] : lines()) {
    EXPECT_NE(pid, rp) << "runpair itself prints nothing: " << bytes;
    EXPECT_EQ(bytes, pid == r1 ? "hello" : "repeat2: world") << pid;
  }
  long second_fork = find([&](const event &e) { return e.what == event::fork && e.peer == kids[1]; });
  long waits = find([&](const event &e) { return e.what == event::waits && e.pid == rp; });
  EXPECT_LT(second_fork, waits) << "runpair waits only after its second fork";
  EXPECT_EQ(log[static_cast<size_t>(waits)].call, "wait");
  long r1_end = find([&](const event &e) { return e.what == event::ended && e.pid == r1; });
  long collected = find([&](const event &e) { return is_call(e, rp, "wait4"); });
  long rp_end = find([&](const event &e) { return e.what == event::ended && e.pid == rp; });
  EXPECT_LT(r1_end, collected) << "runpair's wait returns once repeat1.out has ended";
  EXPECT_EQ(log[static_cast<size_t>(collected)].result, r1);
  EXPECT_LT(collected, rp_end);
  long adopted = find([&](const event &e) { return e.what == event::adopted && e.pid == r2; });
  EXPECT_LT(rp_end, adopted);
  EXPECT_EQ(log[static_cast<size_t>(adopted)].peer, rp);
  long r2_sleeps = find([&](const event &e) { return e.what == event::waits && e.pid == r2 && e.call == "sleep"; });
  EXPECT_GT(r2_sleeps, -1);
  long term = find([&](const event &e) { return e.what == event::delivered && e.pid == r2; });
  ASSERT_GT(term, -1);
  EXPECT_EQ(log[static_cast<size_t>(term)].signal, SIGTERM);
  EXPECT_EQ(log[static_cast<size_t>(term)].peer, getpid());
  long r2_end = find([&](const event &e) { return e.what == event::ended && e.pid == r2; });
  EXPECT_TRUE(WIFSIGNALED(log[static_cast<size_t>(r2_end)].status));
  expect_terminals_match();
  expect_lives_in_order({rp});
}

// Two clients and the server: each reply is sent after the request it
// answers and received after it is sent; a client is said to wait for its
// reply only before the reply is sent.
TEST_F(traced, message_queue_requests_and_replies_in_order) {
  pid_t srv = start("qserver", {"./qserver"});
  ASSERT_TRUE(until([&] { return find([&](const event &e) { return e.what == event::waits && e.pid == srv; }) >= 0; }));
  pid_t c1 = start("qclient", {"./qclient"});
  pid_t c2 = start("qclient", {"./qclient"});
  ASSERT_TRUE(until([&] { return ended(c1) && ended(c2) && lines().size() >= 4; }));
  kill(srv, SIGTERM);
  ASSERT_TRUE(until([&] { return ended(srv); }));
  SCOPED_TRACE(dump());

  for (pid_t c : {c1, c2}) {
    std::string p = std::to_string(c);
    long request = find([&](const event &e) { return is_call(e, c, "msgsnd"); });
    long taken =
        find([&](const event &e) { return is_call(e, srv, "msgrcv") && e.result == 4 && has(e.text, "{1, "); }, -1);
    long reply = find([&](const event &e) { return is_call(e, srv, "msgsnd") && has(e.text, "{" + p + ", "); });
    long received = find([&](const event &e) { return is_call(e, c, "msgrcv"); });
    long printed = line_at(c, lab::koi8("Клиент: Получил от процесса с pid ") + std::to_string(srv));
    long told = line_at(srv, "qserver: replied to " + p);
    EXPECT_GT(request, -1) << p;
    EXPECT_GT(taken, -1);
    EXPECT_LT(request, reply) << p;
    EXPECT_LT(reply, received) << p;
    EXPECT_LT(received, printed) << p;
    EXPECT_LT(reply, told) << p;
    long waits = find([&](const event &e) { return e.what == event::waits && e.pid == c; });
    if (waits >= 0) {
      EXPECT_EQ(log[static_cast<size_t>(waits)].call, "msgrcv");
      EXPECT_LT(waits, reply) << "client " << p << " is said to wait after its reply was sent";
    }
  }
  long made = find([&](const event &e) { return e.what == event::changed && e.object == "msg"; });
  ASSERT_GT(made, -1);
  EXPECT_TRUE(log[static_cast<size_t>(made)].made);
  EXPECT_EQ(log[static_cast<size_t>(made)].pid, srv);
  long term = find([&](const event &e) { return e.what == event::delivered && e.pid == srv; });
  long gone = find([&](const event &e) { return e.what == event::changed && e.object == "msg" && e.gone; });
  EXPECT_LT(term, gone);
  EXPECT_EQ(log[static_cast<size_t>(gone)].pid, srv);
  EXPECT_EQ(log[static_cast<size_t>(gone)].call, "msgctl");
  EXPECT_EQ(log[static_cast<size_t>(gone)].command, "IPC_RMID");
  long srv_end = find([&](const event &e) { return e.what == event::ended && e.pid == srv; });
  EXPECT_LT(gone, srv_end);
  EXPECT_EQ(log[static_cast<size_t>(srv_end)].status, 0);
  expect_terminals_match();
  expect_lives_in_order({srv, c1, c2});
}

// seg2 polls for the segment: its failing shmget is told once with a
// count, its success after seg1 has made the segment; each attach is told;
// its list after seg1's first line; seg1's hang-up after seg2's kill.
TEST_F(traced, shared_segment_poll_attachments_and_hangup) {
  pid_t s2 = start("seg2", {"./seg2"});
  ASSERT_TRUE(
      until([&] { return find([&](const event &e) { return e.what == event::reniced && e.pid == s2; }) >= 0; }));
  pid_t s1 = start("seg1", {"./seg1"});
  ASSERT_TRUE(until([&] { return ended(s1) && ended(s2); }));
  SCOPED_TRACE(dump());

  EXPECT_EQ(log[static_cast<size_t>(find([&](const event &e) { return e.what == event::reniced; }))].nice, 19);
  long failed = find([&](const event &e) { return is_call(e, s2, "shmget") && e.result < 0; });
  long again = find([&](const event &e) { return is_call(e, s2, "shmget") && e.result < 0; }, failed);
  // At nice 19 on a busy machine seg2 may not get to its first shmget
  // before seg1 has made the segment.
  EXPECT_TRUE(failed < 0 || again < 0) << "seg2's failing shmget is told once, with a count";
  long made = find([&](const event &e) { return e.what == event::changed && e.object == "shm" && e.made; });
  long found = find([&](const event &e) { return is_call(e, s2, "shmget") && e.result >= 0; });
  ASSERT_GT(made, -1);
  EXPECT_EQ(log[static_cast<size_t>(made)].pid, s1);
  EXPECT_LT(made, found) << "seg2 finds the segment only once seg1 has made it";
  long repeats = find([&](const event &e) { return e.what == event::repeated && e.pid == s2; });
  if (repeats >= 0) {
    EXPECT_LT(failed, repeats);
    EXPECT_LT(repeats, found);
  }
  // Every attach told once: each raises the count by one; an end lowers it
  // by the attachments of the process. The removal while attached is a
  // change of its own, off the key.
  std::vector<long> counts;
  for (const event &e : log) {
    if (e.what != event::changed || e.object != "shm" || e.gone)
      continue;
    long before = counts.empty() ? -1 : counts.back();
    if (e.call == "shmctl" && e.command == "IPC_RMID") {
      EXPECT_TRUE(e.off_key) << "seg1's removal leaves the segment off the key while it is attached";
      EXPECT_EQ(e.values.at(0), before);
    } else if (e.call == "shmat") {
      EXPECT_EQ(e.values.at(0), before + 1);
    } else if (e.call == "exit") {
      EXPECT_LT(e.values.at(0), before);
    }
    counts.push_back(e.values.at(0));
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 3);
  long first = find([&](const event &e) { return e.what == event::output && e.pid == s1; });
  long list = find([&](const event &e) { return e.what == event::output && e.pid == s2 && has(e.bytes, "\t"); });
  EXPECT_LT(first, list) << "seg2 lists the words only after seg1's first line";
  long hangup = find([&](const event &e) { return is_call(e, s2, "kill") && has(e.text, "SIGHUP"); });
  long delivered = find([&](const event &e) { return e.what == event::delivered && e.pid == s1; });
  EXPECT_LT(hangup, delivered);
  EXPECT_EQ(log[static_cast<size_t>(delivered)].signal, SIGHUP);
  EXPECT_EQ(log[static_cast<size_t>(delivered)].peer, s2);
  long s1_end = find([&](const event &e) { return e.what == event::ended && e.pid == s1; });
  EXPECT_EQ(WEXITSTATUS(log[static_cast<size_t>(s1_end)].status), 128 + SIGHUP);
  EXPECT_GT(find([&](const event &e) { return e.what == event::changed && e.object == "shm" && e.gone; }), -1);
  expect_terminals_match();
  expect_lives_in_order({s1, s2});
}

// The writers sleep in their open of the named pipe until the reader's
// open wakes them; the reader is the test's own code, traced without an exec.
TEST_F(traced, fifo_writers_wake_with_the_reader) {
  pid_t mk = start("fifomake", {"./fifomake"});
  ASSERT_TRUE(until([&] { return ended(mk); }));
  pid_t w1 = start("fifowrite1", {"./fifowrite1"});
  pid_t w2 = start("fifowrite2", {"./fifowrite2"});
  auto waits = [&](pid_t p) { return find([&](const event &e) { return e.what == event::waits && e.pid == p; }); };
  ASSERT_TRUE(until([&] { return waits(w1) >= 0 && waits(w2) >= 0; }));
  std::string fifo = path("fifo");
  pid_t rd = start_call([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    char buf[4096];
    long total = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      total += n;
    dprintf(1, "%ld bytes\n", total);
    return 0;
  });
  ASSERT_TRUE(until([&] { return ended(w1) && ended(w2) && ended(rd); }));
  SCOPED_TRACE(dump());

  long made = find([&](const event &e) { return e.what == event::changed && e.object == "fifo"; });
  ASSERT_GT(made, -1);
  EXPECT_EQ(log[static_cast<size_t>(made)].pid, mk);
  EXPECT_TRUE(S_ISFIFO(log[static_cast<size_t>(made)].mode));
  long opened = find([&](const event &e) { return is_call(e, rd, "openat") && has(e.text, "fifo"); });
  for (pid_t w : {w1, w2}) {
    EXPECT_EQ(log[static_cast<size_t>(waits(w))].call, "open");
    EXPECT_LT(waits(w), opened);
    long done = find([&](const event &e) { return is_call(e, w, "openat") && has(e.text, "fifo"); });
    EXPECT_LT(opened, done) << "a writer's open returns only after the reader's";
  }
  EXPECT_GT(line_at(rd, "108 bytes"), -1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const event &e) { return e.what == event::output && e.pid == w2 && e.bytes == "\n"; }),
            9u);
  expect_terminals_match();
  expect_lives_in_order({mk, w1, w2, rd});
}

// sigself's SIGINT reaches its whole group: the sleeping member is woken
// after the kill, and dies of it; sigself catches its own.
TEST_F(traced, sigself_interrupts_its_group) {
  pid_t sl = start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(until([&] { return find([&](const event &e) { return e.what == event::waits && e.pid == sl; }) >= 0; }));
  pid_t ss = start("sigself", {"./sigself"}, "", sl);
  ASSERT_TRUE(until([&] { return ended(sl) && ended(ss); }));
  SCOPED_TRACE(dump());
  long sent = find([&](const event &e) { return is_call(e, ss, "kill"); });
  EXPECT_TRUE(has(log[static_cast<size_t>(sent)].text, "kill(0, SIGINT) = 0"));
  for (pid_t p : {sl, ss}) {
    long got = find([&](const event &e) { return e.what == event::delivered && e.pid == p; });
    EXPECT_LT(sent, got) << p;
    EXPECT_EQ(log[static_cast<size_t>(got)].signal, SIGINT);
    EXPECT_EQ(log[static_cast<size_t>(got)].peer, ss);
  }
  long sl_end = find([&](const event &e) { return e.what == event::ended && e.pid == sl; });
  long ss_end = find([&](const event &e) { return e.what == event::ended && e.pid == ss; });
  EXPECT_TRUE(WIFSIGNALED(log[static_cast<size_t>(sl_end)].status) &&
              WTERMSIG(log[static_cast<size_t>(sl_end)].status) == SIGINT);
  EXPECT_EQ(log[static_cast<size_t>(ss_end)].status, 0);
}

// A stop signal stops a traced process as it would an untraced one, until
// SIGCONT: its sleep does not end while it is stopped.
TEST_F(traced, job_control_stop_holds_until_continued) {
  pid_t sl = start("/bin/sleep", {"sleep", "0.3"});
  ASSERT_TRUE(until([&] { return find([&](const event &e) { return e.what == event::waits && e.pid == sl; }) >= 0; }));
  kill(sl, SIGSTOP);
  ASSERT_TRUE(
      until([&] { return find([&](const event &e) { return e.what == event::stopped && e.pid == sl; }) >= 0; }));
  EXPECT_FALSE(until([&] { return ended(sl); }, 0.6)) << "a stopped process ended";
  kill(sl, SIGCONT);
  ASSERT_TRUE(until([&] { return ended(sl); }));
  SCOPED_TRACE(dump());
  long stopped = find([&](const event &e) { return e.what == event::stopped && e.pid == sl; });
  EXPECT_EQ(log[static_cast<size_t>(stopped)].signal, SIGSTOP);
  EXPECT_LT(stopped, find([&](const event &e) { return e.what == event::stopped && e.continued; }));
  long end = find([&](const event &e) { return e.what == event::ended && e.pid == sl; });
  EXPECT_EQ(log[static_cast<size_t>(end)].status, 0);
}

} // namespace
