// The scenario runner, run as a person runs it: each scenario's log shows the
// lines and object states that prove it worked, and nothing outlives a run,
// whether it ends, hits its deadline or is interrupted.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "sandbox/procfs.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;

// --- each scenario's log ---

struct scenario_case {
  const char *name;
  const char *by_hand; // a line of the commands printed before the timeline
  std::vector<row> rows;
  lab::duration patience = 20s;
};

void PrintTo(const scenario_case &c, std::ostream *os) { *os << c.name; }

// The runner's own tracer's log. (Where it cannot trace, the sampled log
// has its own test.)
const scenario_case cases[] = {
    {"sem",
     "terminal 2   luit -encoding KOI8-R -- ./gate2",
     {{"gate1", R"(\(pid [0-9]+: \./gate1\))"},
      {"[kernel]", "sem set id [0-9]+ made under key 75 by gate1's semget: 3 semaphores, mode 600, values 0 0 0", 1},
      {"[kernel]", "sem 1 1 1 after gate1's semctl SETALL", 1},
      {"gate1", "sem:Начальные значения семафоров 1  1  1", 1},
      {"[kernel]", "sem 2 3 4 after gate1's semop", 1},
      {"gate1", "sem: Значения семафоров 2  3  4", 1},
      {"gate1", R"(\(waits in semop\))", 1},
      {"gate2", "gate2: Значения семафоров 2  3  4"},
      {"[kernel]", "sem 0 3 4 after gate2's semop", 1},
      {"gate2", "gate2: Значения семафоров [02]  3  4", 2},
      {"gate1", "gate1: Значения семафоров [02]  3  4", 1},
      {"[kernel]", "sem set removed by gate1's semctl IPC_RMID", 1},
      {"gate1", R"(\(pid {pid:gate1} ended: exit 0\))", 1},
      {"gate2", R"(\(pid {pid:gate2} ended: exit 0\))", 1}}},
    {"shm",
     "terminal 1   luit -encoding KOI8-R -- ./seg2",
     {{"seg2", R"(\(pid {pid:seg2} now runs at nice 19\))", 1},
      {"[kernel]", "shm segment id [0-9]+ made under key 75 by seg1's shmget: 262144 bytes, mode 600", 1},
      {"[kernel]", "shm attached once after seg[12]'s shmat", 1},
      {"[kernel]", "shm attached twice after seg[12]'s shmat", 1},
      {"[kernel]", "shm attached 3 times after seg[12]'s shmat", 1},
      {"seg1", "seg1:shmid=[0-9]+ addr1=[0-9a-f]+ addr2=[0-9a-f]+", 1},
      {"seg1", "seg1: адрес-[0-9a-f]+\tзначение-{pid:seg1}", 1},
      {"seg1", "seg1: адрес-[0-9a-f]+\tзначение-10", 1},
      {"seg2", "seg2: shmid=[0-9]+ адрес=[0-9a-f]+ ", 1},
      {"seg2", "seg2: адрес-[0-9a-f]+\tзначение-{pid:seg1}", 1},
      {"seg2", R"(\(pid {pid:seg2} sends SIGHUP to pid {pid:seg1}, seg1\))", 1},
      {"seg1", R"(\(pid {pid:seg1} gets SIGHUP from pid {pid:seg2}, seg2\))", 1},
      {"[kernel]",
       R"(shm segment off the key, attached (once|twice|3 times): it goes with the last detach \(seg1's )"
       R"(shmctl IPC_RMID\))",
       1},
      {"[kernel]", "shm segment removed as seg[12]'s end detaches it", 1},
      {"seg1", R"(\(pid {pid:seg1} ended: exit 129\))", 1},
      {"seg2", R"(\(pid {pid:seg2} ended: exit 0\))", 1}}},
    {"msg",
     "terminal 2   ./qclient & ./qclient; wait",
     {{"[kernel]", "msg queue id [0-9]+ made under key 75 by qserver's msgget, mode 600: 0 messages", 1},
      {"qserver", R"(\(waits in msgrcv\))"},
      {"qclient#1", "Клиент: Получил от процесса с pid {pid:qserver}", 1},
      {"qclient#2", "Клиент: Получил от процесса с pid {pid:qserver}", 1},
      {"qserver", "qserver: replied to {pid:qclient#1}", 1},
      {"qserver", "qserver: replied to {pid:qclient#2}", 1},
      {"[runner]", R"(kill -TERM {pid:qserver} .*)", 1},
      {"qserver", R"(\(pid {pid:qserver} gets SIGTERM from the runner\))", 1},
      {"[kernel]", "msg queue removed by qserver's msgctl IPC_RMID", 1},
      {"qserver", R"(\(pid {pid:qserver} ended: exit 0\))", 1}}},
    {"fifo",
     "terminal 2   od -c fifo",
     {{"[kernel]", "fifo prwx.* made by fifomake's mknod", 1},
      {"fifomake", R"(\(pid {pid:fifomake} ended: exit 0\))", 1},
      {"fifowrite1", R"(\(waits in open\))", 1},
      {"fifowrite2", R"(\(waits in open\))", 1},
      {"reader", R"(read [0-9]+ bytes: [0-9]+ x "hello\\0")"},
      {"reader", "end of file after 108 bytes.*", 1},
      {"fifowrite2", "", 9},
      {"fifowrite1", R"(\(pid {pid:fifowrite1} ended: exit 0\))", 1},
      {"fifowrite2", R"(\(pid {pid:fifowrite2} ended: exit 0\))", 1},
      {"reader", R"(\(pid {pid:reader} ended: exit 0\))", 1}}},
    {"forkcopy",
     "./forkcopy source target; cmp source target",
     {{"forkcopy", R"(\(pid {pid:forkcopy}: \./forkcopy source target\))", 1},
      {"forkcopy", R"(\(pid {pid:forkcopy} forks pid [0-9]+\))", 1},
      {"forkcopy", R"(\(pid [0-9]+ ended: exit 0\))", 2},
      {"[runner]", "(the target is an exact copy.*|[0-9]+ of 20000 bytes landed late.*)", 1}}},
    {"runpair",
     "./runpair 1 hello 3 world",
     {{"runpair", R"(\(pid {pid:runpair} forks pid [0-9]+\))", 2},
      {"repeat1.out", R"(\(pid [0-9]+ runs repeat1\.out\))", 1},
      {"repeat2.out", R"(\(pid [0-9]+ runs repeat2\.out\))", 1},
      {"runpair", R"(\(waits in wait\))", 1},
      {"repeat1.out", "hello", 1},
      {"repeat2.out", "repeat2: world"},
      {"repeat1.out", R"(\(pid [0-9]+ ended: exit 0\))", 1},
      {"runpair", R"(\(pid {pid:runpair} ended: exit 0\))", 1},
      {"repeat2.out", R"(\(pid [0-9]+ lost its parent: the runner adopts it.*)", 1},
      {"[runner]", R"(kill -TERM [0-9]+ +\(repeat2\.out.*)", 1},
      {"repeat2.out", R"(\(pid [0-9]+ gets SIGTERM from the runner\))", 1},
      {"repeat2.out", R"(\(pid [0-9]+ ended: signal 15 \(SIGTERM\)\))", 1}},
     40s},
    {"master",
     "./master",
     {{"master", R"(\(pid {pid:master} forks pid [0-9]+\))", 2},
      {"server.out", R"(\(pid [0-9]+ runs server\.out\))", 1},
      {"client.out", R"(\(pid [0-9]+ runs client\.out\))", 1},
      {"master", R"(\(waits in wait\))", 1},
      {"client.out", "Клиент: Получил от процесса с pid [0-9]+", 1},
      {"client.out", R"(\(pid [0-9]+ ended: exit 0\))", 1},
      {"master", R"(\(pid {pid:master} ended: exit 0\))", 1},
      // Adopted before its exec, it is still master's copy, in master's lane.
      {"server.out", R"(\(pid [0-9]+ lost its parent: the runner adopts it.*)", 1, "master"},
      {"[runner]", R"(kill -TERM [0-9]+ +\(server\.out.*)", 1},
      {"server.out", R"(\(pid [0-9]+ ended: exit 0\))", 1}}},
    {"sigself",
     "sleep 30 | ./sigself",
     {{"sleep", R"(\(waits in sleep\))", 1},
      {"sigself", R"(\(pid [0-9]+: \./sigself, in process group {pid:sleep}\))", 1},
      {"sigself", R"(\(pid {pid:sigself} sends SIGINT to its process group\))", 1},
      {"sigself", R"(\(pid {pid:sigself} gets SIGINT from itself\))", 1},
      {"sleep", R"(\(pid {pid:sleep} gets SIGINT from pid {pid:sigself}, sigself\))", 1},
      {"sigself", R"(\(pid {pid:sigself} ended: exit 0\))", 1},
      {"sleep", R"(\(pid {pid:sleep} ended: signal 2 \(SIGINT\)\))", 1}}},
};

class scenario_log : public scenario, public ::testing::WithParamInterface<scenario_case> {};

TEST_P(scenario_log, log_shows_its_events) {
  const auto &c = GetParam();
  auto p = start({c.name});
  EXPECT_EQ(p.wait(c.patience), status::exit_code(0));
  const std::string &log = p.out();
  if (size_t said = log.find("cannot trace here"); said != std::string::npos)
    GTEST_SKIP() << log.substr(said, log.find('\n', said) - said);
  EXPECT_NE(log.find(c.by_hand), std::string::npos) << log;
  for (const auto &r : c.rows) {
    int n = count_rows(log, r);
    if (r.times == 0) {
      EXPECT_GE(n, 1) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
    } else {
      EXPECT_EQ(n, r.times) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
    }
  }
  EXPECT_NE(log.find(std::string("\n-- ") + c.name + ": as expected"), std::string::npos) << log;
  EXPECT_NE(log.find("\n== 1 scenario, all as expected"), std::string::npos) << log;
  EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_log, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- --order: one outcome of those the kernel allows, on purpose ---

// The pid the log gives the process that runs `program`.
std::string pid_running(const std::string &log, const std::string &program) {
  std::smatch m;
  return std::regex_search(log, m, std::regex(R"(\(pid ([0-9]+) runs )" + escaped(program) + R"(\))")) ? m[1].str()
                                                                                                       : "?";
}

struct order_case {
  const char *name, *scenario;
  const char *lane; // where the outcome shows
  // The line that shows the outcome, from the log (for the pids it names).
  std::string (*outcome)(const std::string &log);
};

void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }

std::string trimmed(std::string bytes) {
  bytes.pop_back();
  return bytes;
}

const order_case orders[] = {
    {"gate2-first", "sem", "gate1", [](const std::string &) { return trimmed(expected::gate1_released(2, 3, 4)); }},
    {"gate1-first", "sem", "gate1", [](const std::string &) { return trimmed(expected::gate1_released(0, 3, 4)); }},
    {"server-first", "master", "client.out",
     [](const std::string &log) {
       return trimmed(expected::qclient_reply(std::stoi("0" + pid_running(log, "server.out"))));
     }},
    {"client-first", "master", "client.out",
     [](const std::string &log) {
       return trimmed(expected::qclient_reply(std::stoi("0" + pid_running(log, "client.out"))));
     }},
};

class scenario_order : public scenario, public ::testing::WithParamInterface<order_case> {};

// Each order gives its outcome every time, says that the runner chose it,
// and the scenario's verdict holds.
TEST_P(scenario_order, shows_its_outcome_and_says_it_was_the_runner) {
  const auto &c = GetParam();
  auto p = start({"--plain", "--raw", "--order", c.name});
  EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  if (size_t said = log.find("cannot trace here"); said != std::string::npos)
    GTEST_SKIP() << log.substr(said, log.find('\n', said) - said);
  EXPECT_NE(log.find(std::string("\n== ") + c.scenario + ":"), std::string::npos) << "the order's scenario runs\n"
                                                                                  << log;
  EXPECT_EQ(log.find("\n== 1 scenario, all as expected") != std::string::npos, true) << log;
  EXPECT_GE(count_rows(log, {"[runner]", (std::string("--order ") + c.name + ": .*the runner's doing.*").c_str()}), 2)
      << "the timeline says the order was the runner's\n"
      << log;
  std::string outcome = c.outcome(log);
  EXPECT_EQ(count_rows(log, {c.lane, escaped(outcome).c_str()}), 1) << c.lane << " | " << outcome << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_order, ::testing::ValuesIn(orders), [](const auto &info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

struct refused_order {
  const char *name;
  std::vector<std::string> args;
  const char *says;
};

void PrintTo(const refused_order &c, std::ostream *os) { *os << c.name; }

class scenario_order_refused : public scenario, public ::testing::WithParamInterface<refused_order> {};

TEST_P(scenario_order_refused, is_a_usage_error_and_runs_nothing) {
  auto p = start(GetParam().args);
  EXPECT_EQ(p.wait(), status::exit_code(2)) << p.out();
  EXPECT_NE(p.err().find(GetParam().says), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("\n== "), std::string::npos) << "it ran a scenario:\n" << p.out();
}

INSTANTIATE_TEST_SUITE_P(
    scenario, scenario_order_refused,
    ::testing::Values(refused_order{"unknown", {"--order", "gate3-first"}, "no order named \"gate3-first\""},
                      refused_order{"of_another_scenario", {"--order", "gate2-first", "msg"}, "an order of sem"},
                      refused_order{"sampled", {"--sampled", "--order", "client-first"}, "needs the tracer"}),
    [](const auto &info) { return std::string(info.param.name); });

// The runner stopped (SIGSTOP) while runpair's first worker is due to end
// holds that worker at its stop until it is continued: the time it was held
// is the runner's, and runpair's pace is judged without it.
TEST_F(scenario, runner_stopped_meanwhile_does_not_fail_runpairs_pace) {
  auto p = start({"--plain", "runpair"});
  ASSERT_TRUE(p.wait_for("(waits in wait)", 20s)) << p.out();
  if (size_t said = p.out().find("cannot trace here"); said != std::string::npos)
    GTEST_SKIP() << p.out().substr(said, p.out().find('\n', said) - said);
  ASSERT_TRUE(p.wait_for(" runs repeat1.out)", 20s)) << p.out();
  pid_t repeat1 = std::stoi("0" + pid_running(p.out(), "repeat1.out"));
  ASSERT_GT(repeat1, 0) << p.out();
  // In its 3-second sleep, the tracer stopped: it is held only once it ends.
  ASSERT_TRUE(lab::wait_in_syscall(repeat1, SYS_clock_nanosleep, 20s)) << p.out();
  p.signal(SIGSTOP);
  // Its sleep over, repeat1.out waits at its stop for the stopped tracer.
  EXPECT_TRUE(lab::eventually([&] { return sandbox::state_of(repeat1) == 't'; }, 10s));
  // The stimulus: held for long enough that runpair would end past its 5 s
  // if the hold were counted against it.
  std::this_thread::sleep_for(3s);
  p.signal(SIGCONT);
  EXPECT_EQ(p.wait(40s), status::exit_code(0)) << p.out();
  EXPECT_NE(p.out().find("\n-- runpair: as expected"), std::string::npos) << p.out();
  EXPECT_EQ(count_rows(p.out(), {"[runner]", "the runner held runpair or repeat1\\.out at a stop .*", 1}), 1)
      << p.out();
}

// forkcopy's late bytes: the count it gives is the bytes it explains and
// the ones it says are left, whatever this run's interleaving.
TEST_F(scenario, forkcopy_count_of_late_bytes_and_its_explanation_agree) {
  auto p = start({"--plain", "forkcopy"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"(\| ([0-9]+) of 20000 bytes landed late)"))) {
    EXPECT_NE(log.find("the target is an exact copy"), std::string::npos) << log;
    return;
  }
  long late = std::stol(m[1].str());
  long explained = count_rows(log, {"[runner]", "byte [0-9]+ \\(.*\\) was held: it landed at byte [0-9]+, .*"});
  long more = std::regex_search(log, m, std::regex(R"(; ([0-9]+) more landed late)")) ? std::stol(m[1].str()) : 0;
  EXPECT_EQ(explained + more, late) << log;
  EXPECT_EQ(explained, std::min(late, 2L)) << log;
}

TEST_F(scenario, names_run_in_the_order_given) {
  auto p = start({"sigself", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  size_t a = p.out().find("\n== sigself:"), b = p.out().find("\n== sem:");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << p.out();
  EXPECT_NE(p.out().find("\n== 2 scenarios, all as expected"), std::string::npos) << p.out();
}

// --- the Russian lines ---

struct bytes_case {
  const char *locale;
  const char *flag;
  bool koi8; // the KOI8-R bytes, else UTF-8
  bool note; // the runner says how to read them
};

void PrintTo(const bytes_case &c, std::ostream *os) { *os << c.locale << " " << c.flag; }

class scenario_bytes : public scenario, public ::testing::WithParamInterface<bytes_case> {};

// Decoded but with --raw or in a KOI8-R locale; a locale that is neither
// UTF-8 nor KOI8-R said once, with luit's form, however many scenarios run.
TEST_P(scenario_bytes, decoded_but_raw_or_in_koi8_and_a_note_where_not_utf8) {
  const auto &c = GetParam();
  if (std::string(c.locale) != "C") {
    locale_t l = newlocale(LC_ALL_MASK, c.locale, nullptr);
    if (!l)
      GTEST_SKIP() << "no " << c.locale << " locale here";
    freelocale(l);
  }
  set_env("LC_ALL", c.locale);
  std::vector<std::string> args = {"sem", "msg"};
  if (*c.flag)
    args.insert(args.begin(), c.flag);
  auto p = start(args);
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  std::string utf8 = "| sem:Начальные значения семафоров 1  1  1\n";
  std::string koi8 = "| " + lab::koi8("sem:Начальные значения семафоров 1  1  1\n");
  const std::string &log = p.out();
  EXPECT_EQ(log.find(koi8) != std::string::npos, c.koi8) << lab::show(log);
  EXPECT_EQ(log.find(utf8) != std::string::npos, !c.koi8) << lab::show(log);
  size_t note = log.find("this locale is not UTF-8");
  EXPECT_EQ(note != std::string::npos, c.note) << lab::show(log);
  if (note != std::string::npos) {
    EXPECT_EQ(log.find("this locale is not UTF-8", note + 1), std::string::npos) << "said more than once\n" << log;
    EXPECT_NE(log.find("luit -encoding KOI8-R --", note), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_bytes,
                         ::testing::Values(bytes_case{"C.UTF-8", "", false, false},
                                           bytes_case{"C.UTF-8", "--raw", true, false},
                                           bytes_case{"C", "", false, true}, bytes_case{"C", "--raw", true, false},
                                           bytes_case{"ru_RU.KOI8-R", "", true, false}),
                         [](const auto &info) {
                           std::string l = info.param.locale;
                           return std::string(*info.param.flag ? "raw" : "default") + (l == "C" ? "_c_locale"
                                                                                       : l == "C.UTF-8"
                                                                                           ? "_utf8_locale"
                                                                                           : "_koi8_locale");
                         });

// --- the command line ---

TEST_F(scenario, unknown_name_lists_the_valid_ones_and_runs_nothing) {
  auto r = lab::run({.argv = {"scenario", "sem", "nosuch"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no scenario named \"nosuch\""), std::string::npos) << r.err;
  for (const char *n : names)
    EXPECT_NE(r.err.find(std::string("\n  ") + n + " "), std::string::npos) << n << "\n" << r.err;
}

TEST_F(scenario, unknown_option_is_a_usage_error) {
  auto r = lab::run({.argv = {"scenario", "--bogus"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: scenario"), std::string::npos) << r.err;
}

TEST_F(scenario, list_names_each_scenario_with_a_line) {
  auto r = lab::run({.argv = {"scenario", "--list"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(0));
  // Under a scenario, a line for each order of --order it has.
  std::vector<std::string> rows, order_rows;
  for (const auto &row : lab::lines(r.out))
    (row.find("   --order ") != std::string::npos ? order_rows : rows).push_back(row);
  ASSERT_EQ(rows.size(), std::size(names)) << r.out;
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_TRUE(std::regex_match(rows[i], std::regex(std::string("  ") + names[i] + " +[a-z].{20,}"))) << rows[i];
  ASSERT_EQ(order_rows.size(), std::size(orders)) << r.out;
  for (size_t i = 0; i < order_rows.size(); i++)
    EXPECT_TRUE(std::regex_match(order_rows[i], std::regex(std::string(" +--order ") + orders[i].name + ": .{20,}")))
        << order_rows[i];
}

// --- nothing left behind ---

// The runner's IPC namespace, held open so that it outlives the runner and
// shows what the runner left in it.
struct namespace_of {
  int fd = -1;
  explicit namespace_of(pid_t pid) { fd = open(("/proc/" + std::to_string(pid) + "/ns/ipc").c_str(), O_RDONLY); }
  ~namespace_of() {
    if (fd >= 0)
      close(fd);
  }
  // 1 when an object is under key 75 there, 0 when none, -1 when the test
  // may not enter it (an unprivileged test and the runner's user namespace).
  int objects() const {
    if (fd < 0)
      return -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (setns(fd, CLONE_NEWIPC) != 0)
        _exit(2);
      bool any = semget(lab::key, 0, 0) >= 0 || shmget(lab::key, 0, 0) >= 0 || msgget(lab::key, 0) >= 0;
      _exit(any ? 1 : 0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) && WEXITSTATUS(ws) < 2 ? WEXITSTATUS(ws) : -1;
  }
};

TEST_F(scenario, nothing_left_after_a_run) {
  auto p = start({"msg", "fifo", "master"});
  ASSERT_TRUE(p.wait_for("scenario: ")) << p.out();
  namespace_of ns(p.pid);
  EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
  expect_nothing_left(p.out());
  int left = ns.objects();
  if (left >= 0) {
    EXPECT_EQ(left, 0);
  }
}

// gate2 replaced by a process that never ends: gate1 holds the set, waits,
// and is killed by the runner, so only the runner can remove the set.
struct interrupt_case {
  const char *flag; // "" or --shared-ipc
};

void PrintTo(const interrupt_case &c, std::ostream *os) { *os << (*c.flag ? c.flag : "private namespace"); }

class scenario_interrupt : public scenario, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(scenario_interrupt, mid_scenario_leaves_nothing) {
  replace("gate2", "exec sleep 60");
  std::vector<std::string> args = {"sem", "shm"};
  if (*GetParam().flag)
    args.insert(args.begin(), GetParam().flag);
  auto p = start(args);
  ASSERT_TRUE(p.wait_for("scenario: ")) << p.out();
  namespace_of ns(p.pid);
  ASSERT_TRUE(p.wait_for("(waits in semop)")) << p.out();
  ASSERT_TRUE(p.wait_for("gate2       | (pid ")) << p.out();
  // The stand-in runs: sleep has replaced the shell.
  ASSERT_TRUE(lab::eventually([&] {
    auto pids = pids_in(p.out());
    return std::any_of(pids.begin(), pids.end(),
                       [](pid_t pid) { return lab::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
  })) << p.out();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), status::exit_code(130));
  const std::string &log = p.out();
  EXPECT_NE(log.find("-- sem: interrupted"), std::string::npos) << log;
  EXPECT_EQ(log.find("== shm"), std::string::npos) << "a scenario started after the interrupt\n" << log;
  expect_nothing_left(log);
  if (*GetParam().flag) {
    EXPECT_EQ(lab::sem_id(), -1); // the test's own namespace is the runner's
  } else {
    int left = ns.objects();
    if (left >= 0) {
      EXPECT_EQ(left, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_interrupt,
                         ::testing::Values(interrupt_case{""}, interrupt_case{"--shared-ipc"}),
                         [](const auto &info) { return *info.param.flag ? "shared_ipc" : "private_ipc"; });

// The stand-in also leaves a process of a session of its own, out of the
// reach of a kill of its process group.
TEST_F(scenario, hung_program_is_reported_and_killed_at_the_deadline) {
  bool setsid = access("/usr/bin/setsid", X_OK) == 0;
  replace("gate2", setsid ? "/usr/bin/setsid sleep 60 &\nexec sleep 60" : "exec sleep 60");
  auto p = start({"--shared-ipc", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(1));
  const std::string &log = p.out();
  EXPECT_NE(log.find("NOT AS EXPECTED: gave up after"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pid [0-9]+ \(gate2\) still runs at the end)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pid [0-9]+ \(gate1\) still runs at the end: it waits in semop)")))
      << log;
  EXPECT_NE(log.find("-- sem: NOT as expected"), std::string::npos) << log;
  expect_nothing_left(log);
  EXPECT_EQ(lab::sem_id(), -1);
}

TEST_F(scenario, missing_program_fails_its_scenario_only) {
  ASSERT_EQ(unlink(path(".bin/seg1").c_str()), 0);
  auto p = start({"shm", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(1));
  EXPECT_NE(p.out().find("\n-- shm: cannot run: seg1 missing in "), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("\n-- sem: as expected"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("\n== 1 of 2 scenarios NOT as expected: shm\n"), std::string::npos) << p.out();
  expect_nothing_left(p.out());
}

// --- the machine's namespace ---

TEST_F(scenario, shared_ipc_refuses_a_key_in_use_and_leaves_it_alone) {
  int id = lab::make_sem(5, 0600, lab::user());
  auto r = lab::run({.argv = {"scenario", "--shared-ipc", "sem"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(1));
  EXPECT_NE(r.err.find("a semaphore set (id " + std::to_string(id) + ","), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refusing to disturb it"), std::string::npos) << r.err;
  EXPECT_EQ(lab::sem_id(), id);
  EXPECT_EQ(lab::sem_stat(id).sem_nsems, 5u);
  EXPECT_EQ(lab::sem_values(id), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST_F(scenario, shared_ipc_runs_where_the_key_is_free) {
  auto p = start({"--shared-ipc", "sem", "msg"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  EXPECT_NE(p.out().find("the machine's own IPC namespace"), std::string::npos) << p.out();
  EXPECT_EQ(lab::sem_id(), -1);
  EXPECT_EQ(lab::msg_id(), -1);
}

// --- the other views ---

TEST_F(scenario, lanes_put_each_process_in_its_column) {
  set_env("COLUMNS", "120");
  auto p = start({"--lanes", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  auto rows = lab::lines(p.out());
  auto head = std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("    time gate1 ", 0) == 0; });
  ASSERT_NE(head, rows.end()) << p.out();
  size_t gate2 = head->find("gate2"), kernel = head->find("[kernel]");
  ASSERT_NE(kernel, std::string::npos);
  EXPECT_LE(head->size(), 120u);
  auto at = [&](const std::string &text) {
    for (const auto &r : rows)
      if (r.find(text) != std::string::npos)
        return r.find(text);
    return std::string::npos;
  };
  EXPECT_EQ(at("sem 2 3 4"), kernel) << p.out();
  EXPECT_EQ(at("gate2: "), gate2) << p.out();
  EXPECT_EQ(at("sem:Нач"), 9u) << p.out();
}

// Each lane as wide as what it holds, where the terminal has room, and a
// lane that holds nothing left out: runpair's has no kernel object. A long
// text wraps in its lane at blanks (a tab is blanks by then); a word is cut
// only where it is longer than the lane, and then fills its row. The seg
// lanes' texts hold long words (the addresses), which fit at 80 and 100
// columns; at 40 they do not.
struct wrap_case {
  const char *columns;
  bool words_fit; // the terminal has room for every lane's longest word
};

void PrintTo(const wrap_case &c, std::ostream *os) { *os << c.columns << " columns"; }

class scenario_wrap : public scenario, public ::testing::WithParamInterface<wrap_case> {};

// Columns on the screen: a UTF-8 letter takes one, whatever its bytes.
size_t columns(const std::string &s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

// Whether the rows of one event put together are one of the texts a seg
// lane shows: a cut word joined without a blank, where `cut_allowed`, a
// break at blanks with one.
bool joins_to_a_seg_text(const std::vector<std::string> &rows, const std::vector<bool> &cut_allowed) {
  static const std::regex texts(
      R"(seg1:shmid=[0-9]+ addr1=[0-9a-f]+ addr2=[0-9a-f]+)"
      R"(|seg[12]: адрес-[0-9a-f]+ +значение-[0-9]+)"
      R"(|seg2: shmid=[0-9]+ адрес=[0-9a-f]+ ?)"
      R"(|\(pid [0-9]+: \./seg[12]\)|\(pid [0-9]+ now runs at nice 19\))"
      R"(|\(pid [0-9]+ ended: exit [0-9]+\)|\(waits in [a-z]+\)|\([a-z]+ returns\)|\(pid [0-9]+ forks pid [0-9]+\))"
      R"(|\(pid [0-9]+ sends SIGHUP to pid [0-9]+, seg1\)|\(pid [0-9]+ gets SIGHUP from pid [0-9]+, seg2\))");
  size_t breaks = rows.size() - 1;
  for (unsigned long way = 0; way < (1ul << breaks); way++) {
    std::string text = rows[0];
    bool possible = true;
    for (size_t k = 0; k < breaks; k++) {
      bool cut = (way >> k) & 1;
      possible = possible && (!cut || cut_allowed[k]);
      text += (cut ? "" : " ") + rows[k + 1];
    }
    if (possible && std::regex_match(text, texts))
      return true;
  }
  return false;
}

TEST_P(scenario_wrap, lanes_sized_to_what_they_hold_break_at_blanks) {
  set_env("COLUMNS", GetParam().columns);
  const size_t width = std::stoul(GetParam().columns);
  auto p = start({"--lanes", "shm", "runpair"});
  EXPECT_EQ(p.wait(30s), status::exit_code(0));
  auto rows = lab::lines(p.out());
  auto runpair =
      std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("    time runpair ", 0) == 0; });
  ASSERT_NE(runpair, rows.end()) << p.out();
  EXPECT_EQ(runpair->find("[kernel]"), std::string::npos) << "an empty lane: " << *runpair;
  auto head = std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("    time seg2 ", 0) == 0; });
  ASSERT_NE(head, rows.end()) << p.out();
  // Where each lane begins: its name in the heading.
  const size_t time = 9;
  std::vector<size_t> starts;
  for (size_t at = time; (at = head->find_first_not_of(' ', at)) != std::string::npos; at = head->find(' ', at))
    starts.push_back(at);
  ASSERT_GE(starts.size(), 3u) << *head;
  auto lane_at = [&](size_t x) { return std::upper_bound(starts.begin(), starts.end(), x) - starts.begin() - 1; };
  auto lane_width = [&](long k) {
    return k + 1 < static_cast<long>(starts.size()) ? starts[k + 1] - starts[k] : width - starts[k];
  };
  // An event's first row has its time, the rows after it blanks there; all
  // of them are in one lane. The first two are seg2's and seg1's.
  std::vector<std::vector<std::string>> events;
  std::vector<long> lane_of_event;
  for (auto r = head + 2; r != rows.end() && r->rfind("-- shm:", 0) != 0; ++r) {
    if (GetParam().words_fit) {
      EXPECT_LE(columns(*r), width) << "wider than the terminal: \"" << *r << "\"";
    }
    size_t text = r->find_first_not_of(' ', time);
    if (text == std::string::npos)
      continue;
    long k = lane_at(text);
    if (r->rfind(std::string(time, ' '), 0) != 0) {
      events.emplace_back();
      lane_of_event.push_back(k);
    }
    if (!events.empty())
      events.back().push_back(r->substr(starts[k]));
  }
  int wrapped = 0, cut = 0;
  for (size_t i = 0; i < events.size(); i++) {
    long k = lane_of_event[i];
    std::vector<bool> cut_allowed;
    std::string shown;
    for (const auto &row : events[i]) {
      EXPECT_LE(columns(row), lane_width(k) - 1) << "wider than its lane: \"" << row << "\"\n" << p.out();
      cut_allowed.push_back(row.find(' ') == std::string::npos && columns(row) == lane_width(k) - 1);
      shown += (shown.empty() ? "" : " / ") + row;
    }
    if (k > 1)
      continue;
    wrapped += events[i].size() > 1;
    cut += std::any_of(cut_allowed.begin(), cut_allowed.end(), [](bool b) { return b; });
    EXPECT_TRUE(joins_to_a_seg_text(events[i], cut_allowed))
        << "broken inside a word that fits its lane: " << shown << "\n"
        << p.out();
  }
  EXPECT_GT(wrapped, 0) << p.out();
  if (GetParam().words_fit) {
    EXPECT_EQ(cut, 0) << "a word cut at " << width << " columns\n" << p.out();
  }
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_wrap,
                         ::testing::Values(wrap_case{"80", true}, wrap_case{"100", true}, wrap_case{"40", false}),
                         [](const auto &info) { return std::string("columns") + info.param.columns; });

// --trace: the calls themselves, every IPC call among them, each in its
// process's lane, as the runner's tracer saw them return.
TEST_F(scenario, trace_adds_the_system_calls) {
  auto p = start({"--trace", "sem", "sigself"});
  EXPECT_EQ(p.wait(30s), status::exit_code(0));
  const std::string &log = p.out();
  if (size_t said = log.find("cannot trace here"); said != std::string::npos)
    GTEST_SKIP() << log.substr(said, log.find('\n', said) - said);
  for (const row &r : std::vector<row>{
           {"gate1", R"(~ execve\("\./gate1".*\) = 0)", 1},
           {"gate1", R"(~ semget\(75, 3, IPC_CREAT\|0600\) = [0-9]+)", 1},
           {"gate1", R"(~ semctl\([0-9]+, 0, SETALL, \[1, 1, 1\]\) = 0)", 1},
           {"gate1", R"(~ semctl\([0-9]+, 0, GETALL, \[2, 3, 4\]\) = 0)", 1},
           {"gate1", R"(~ semtimedop\(.*sem_op=1.*sem_op=2.*sem_op=3.*\) = 0)", 1},
           {"gate1", R"(~ semtimedop\(.*sem_op=0.*\) = 0)", 1},
           {"gate1", R"(~ write\(1, "sem: .*\) = [0-9]+)", 1},
           {"gate1", R"(~ semctl\([0-9]+, 0, IPC_RMID\) = 0)", 1},
           {"gate2", R"(~ semget\(75, 3, 0600\) = [0-9]+)", 1},
           {"gate2", R"(~ semtimedop\(.*sem_op=-2.*\) = 0)", 1},
           {"sigself", R"(~ kill\(0, SIGINT\) = 0)", 1},
           {"sigself", R"(~ --- SIGINT \{.*)", 1},
           {"sleep", R"(~ clock_nanosleep\(.*\) = \? ERESTART.*)", 1},
           {"sleep", R"(~ --- SIGINT \{.*si_pid={pid:sigself}\} ---)", 1},
           {"sleep", R"(\(pid {pid:sleep} ended: signal 2 \(SIGINT\)\))", 1},
       })
    EXPECT_EQ(count_rows(log, r), r.times) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
  // The loader's opens are let go unrecorded.
  EXPECT_EQ(log.find("openat(AT_FDCWD, \"/"), std::string::npos) << log;
  expect_nothing_left(log);
}

} // namespace
