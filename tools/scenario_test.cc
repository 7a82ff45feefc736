// The scenario runner, run as a person runs it: each scenario's log shows the
// lines and object states that prove it worked, and nothing outlives a run,
// whether it ends, hits its deadline or is interrupted.

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "policy.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"
#include "sandbox/turn.h"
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
      // The client may end before master reaches its wait: then it does not wait.
      {"master", R"(\(waits in wait\))", 1, nullptr, true},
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
    if (r.or_none && n == 0)
      continue;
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
  // repeat2.out's first line already out: held before it, it would print
  // once only before the runner ends it.
  ASSERT_TRUE(p.wait_for(expected::repeat_line("repeat2", "world"), 20s)) << p.out();
  // Both asleep as the runner has seen them: a stop it has yet to take up
  // (repeat2.out's at its sleep) would hold that worker too, and the run
  // would be another one.
  EXPECT_TRUE(lab::eventually(
      [&] {
        return count_rows(p.out(), {"repeat1.out", "\\(waits in sleep\\)"}) == 1 &&
               count_rows(p.out(), {"repeat2.out", "\\(waits in sleep\\)"}) == 1;
      },
      20s))
      << p.out();
  p.signal(SIGSTOP);
  // Its sleep over, repeat1.out waits at its stop for the stopped tracer.
  EXPECT_TRUE(lab::eventually([&] { return sandbox::state_of(repeat1) == 't'; }, 10s));
  // The stimulus: held for long enough that runpair would end past its 5 s
  // if the hold were counted against it: its own 3 s (repeat1.out's sleep,
  // over before the hold began) and more than 2 s. A hold can go on only
  // past that sleep, never within it: a tracer stopped while every worker
  // sleeps holds no one.
  std::this_thread::sleep_for(2100ms);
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

// An option that takes a value, given none: named, with what it needs;
// nothing runs.
struct missing_value_case {
  const char *name;
  std::vector<std::string> args;
  const char *message;
};

void PrintTo(const missing_value_case &c, std::ostream *os) { *os << c.name; }

class scenario_missing_value : public scenario, public ::testing::WithParamInterface<missing_value_case> {};

TEST_P(scenario_missing_value, is_named_with_what_it_needs) {
  std::vector<std::string> argv = {"scenario"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  auto r = lab::run({.argv = argv, .stdout_to = lab::out::pipe}, 10s);
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usage: scenario"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    scenario, scenario_missing_value,
    ::testing::Values(missing_value_case{"html_last", {"sem", "--html"}, "scenario: --html needs a file name\n"},
                      missing_value_case{"html_empty", {"--html=", "sem"}, "scenario: --html needs a file name\n"},
                      missing_value_case{"run_last", {"--run"}, "scenario: --run needs a command\n"},
                      missing_value_case{"run_empty", {"--run=", "sem"}, "scenario: --run needs a command\n"},
                      missing_value_case{
                          "flag_given_a_value", {"--plain=yes", "sem"}, "scenario: --plain takes no value"}),
    [](const auto &info) { return std::string(info.param.name); });

// A name given twice runs once: its diagram and its rows have one id each.
TEST_F(scenario, name_given_twice_runs_once) {
  auto p = start({"--plain", "sigself", "sigself"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  std::regex heading("\n== sigself: ");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), heading), std::sregex_iterator()), 1) << log;
  EXPECT_NE(log.find("\n== 1 scenario, all as expected"), std::string::npos) << log;
}

// A program that cannot be started (no process left to the user) fails its
// scenario at once: nothing waits out a deadline for what it would do.
TEST_F(scenario, failed_start_ends_its_scenario_at_once) {
  if (access("/usr/bin/prlimit", X_OK) != 0)
    GTEST_SKIP() << "no prlimit(1) to set the limit of processes";
  auto p = lab::start({.argv = {"/usr/bin/prlimit", "--nproc=1", path(".bin/scenario"), "--plain", "sem", "msg"},
                       .stdout_to = lab::out::pipe});
  EXPECT_EQ(p.wait(20s), status::exit_code(1)) << p.out();
  const std::string &log = p.out();
  EXPECT_NE(log.find("cannot start ./gate1"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot start ./qserver"), std::string::npos) << log;
  EXPECT_EQ(log.find("gave up after"), std::string::npos) << log;
  EXPECT_NE(log.find("\n== 2 of 2 scenarios NOT as expected: sem msg\n"), std::string::npos) << log;
}

// Started with its standard descriptors closed, the runner runs as with any
// output: nothing it opens takes their place.
TEST_F(scenario, closed_standard_descriptors_change_nothing) {
  auto p = lab::start({.argv = {"/bin/sh", "-c", "exec \"$0\" --plain sem sigself <&- >&- 2>&-", path(".bin/scenario")},
                       .stdout_to = lab::out::pipe});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  EXPECT_EQ(p.out(), "");
}

// --- the page of --html ---

// The names in the test directory but the runner's own (.bin, tmp).
std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> found;
  DIR *d = opendir(dir.c_str());
  for (struct dirent *e; d && (e = readdir(d));)
    if (e->d_name[0] != '.' && std::string(e->d_name) != "tmp")
      found.insert(e->d_name);
  if (d)
    closedir(d);
  return found;
}

// The files the runner writes for a person or a tool: the page and the log
// of events, each under the option that names it, and what it starts with.
struct written_file {
  const char *option, *name, *begins;
};
constexpr written_file written_files[] = {
    {"--html", "lab.html", "<!DOCTYPE html>"},
    {"--json", "lab.jsonl", "{"},
};

// A symbolic link at the file's name (another user's, in a shared
// directory) is replaced by the file, never followed: the file it points at
// keeps its bytes, and no new file is left beside it.
TEST_F(scenario, written_file_replaces_a_link_at_its_name_and_never_follows_it) {
  for (const written_file &f : written_files) {
    SCOPED_TRACE(f.option);
    lab::write_file(path("victim"), "keep\n");
    ASSERT_EQ(symlink("victim", path(f.name).c_str()), 0);
    auto p = start({"--plain", f.option, path(f.name), "sigself"});
    EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
    EXPECT_EQ(lab::read_file(path("victim")), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat(path(f.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0777, 0644u); // 0666 less the umask of 022
    EXPECT_EQ(lab::read_file(path(f.name)).rfind(f.begins, 0), 0u);
    EXPECT_EQ(entries(dir), (std::set<std::string>{f.name, "victim"}));
    (void)unlink(path(f.name).c_str());
    (void)unlink(path("victim").c_str());
  }
}

// A run refused before any scenario leaves the file as it was.
TEST_F(scenario, written_file_of_a_refused_run_is_left_as_it_was) {
  for (const written_file &f : written_files) {
    SCOPED_TRACE(f.option);
    lab::write_file(path(f.name), "old\n");
    auto r = lab::run(
        {.argv = {"scenario", "--trace", "--sampled", f.option, path(f.name), "sem"}, .stdout_to = lab::out::pipe},
        10s);
    EXPECT_EQ(r.st, status::exit_code(2)) << r.err;
    EXPECT_EQ(lab::read_file(path(f.name)), "old\n");
    EXPECT_EQ(entries(dir), (std::set<std::string>{f.name}));
    (void)unlink(path(f.name).c_str());
  }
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

// Whatever signal ends the runner, nothing it started outlives it, traced
// or sampled: runpair's workers included, repeat2.out an orphan that only
// the runner's end would end. A signal whose default action ends a process
// is taken as Ctrl-C is: the run ends, with 128+N.
struct ending_signal_case {
  const char *name;
  int sig;
  const char *source; // --sampled, or --plain again for the tracer
};

void PrintTo(const ending_signal_case &c, std::ostream *os) { *os << c.name; }

class scenario_ending_signal : public scenario, public ::testing::WithParamInterface<ending_signal_case> {};

// The runner's log once both of runpair's workers run: repeat2.out has
// printed its first line.
bool both_workers_run(lab::proc &p) {
  std::string world = expected::repeat_line("repeat2", "world");
  return lab::eventually([&] { return p.out().find("| " + world.substr(0, world.size() - 1)) != std::string::npos; });
}

TEST_P(scenario_ending_signal, ends_everything_it_started) {
  auto p = start({"--plain", GetParam().source, "runpair"});
  ASSERT_TRUE(both_workers_run(p)) << p.out();
  p.signal(GetParam().sig);
  EXPECT_EQ(p.wait(10s), status::exit_code(128 + GetParam().sig)) << p.out();
  EXPECT_NE(p.out().find("-- runpair: interrupted"), std::string::npos) << p.out();
  expect_nothing_left(p.out());
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_ending_signal,
                         ::testing::Values(ending_signal_case{"usr1_sampled", SIGUSR1, "--sampled"},
                                           ending_signal_case{"alrm_traced", SIGALRM, "--plain"},
                                           ending_signal_case{"segv_sent_sampled", SIGSEGV, "--sampled"},
                                           ending_signal_case{"xcpu_sampled", SIGXCPU, "--sampled"},
                                           ending_signal_case{"rtmin_traced", SIGRTMIN, "--plain"}),
                         [](const auto &info) { return std::string(info.param.name); });

// SIGKILL leaves the runner no chance: its keeper ends what it started (the
// test, a subreaper, gets those processes, and each one ends at once), and
// the next run removes the working directory it left.
TEST_F(scenario, killed_runner_leaves_no_process_and_the_next_run_its_directory) {
  auto p = start({"--plain", "--sampled", "runpair"});
  ASSERT_TRUE(both_workers_run(p)) << p.out();
  p.signal(SIGKILL);
  EXPECT_EQ(p.wait(10s), status::killed_by(SIGKILL));
  auto all_ended = [] {
    auto left = lab::children(getpid());
    return std::all_of(left.begin(), left.end(), [](pid_t pid) { return lab::state(pid) == 'Z'; });
  };
  EXPECT_TRUE(lab::eventually(all_ended)) << p.out();
  for (pid_t pid : lab::children(getpid()))
    if (lab::state(pid) == 'Z')
      waitpid(pid, nullptr, 0);
  auto next = start({"--plain", "sigself"});
  EXPECT_EQ(next.wait(20s), status::exit_code(0)) << next.out();
  EXPECT_TRUE(std::regex_search(next.out(), std::regex("scenario: removed [^ ]*/tmp/scenario-[^ ]+, the working "
                                                       "directory of a run that was killed\n")))
      << next.out();
  expect_nothing_left(next.out());
}

// Only the runner's own leftovers go: a directory with no run's mark (an
// older runner's, or one another program made), a link of that name, and a
// directory a live run holds all stay, and what they hold too.
TEST_F(scenario, next_run_removes_no_directory_but_a_killed_runs) {
  const std::string tmp = path("tmp");
  ASSERT_EQ(mkdir((tmp + "/scenario-nomark").c_str(), 0700), 0);
  lab::write_file(tmp + "/scenario-nomark/kept", "kept\n");
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
  lab::write_file(path("elsewhere/.scenario-run"), "");
  lab::write_file(path("elsewhere/kept"), "kept\n");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), (tmp + "/scenario-link").c_str()), 0);
  ASSERT_EQ(mkdir((tmp + "/scenario-held").c_str(), 0700), 0);
  lab::write_file(tmp + "/scenario-held/.scenario-run", "");
  if (geteuid() == 0) {
    // The runner's user's, as a leftover of its own would be; and one of
    // another user's (root's), open to all.
    for (std::string d :
         {"tmp/scenario-nomark", "tmp/scenario-nomark/kept", "tmp/scenario-held", "tmp/scenario-held/.scenario-run",
          "tmp/scenario-link", "elsewhere", "elsewhere/kept", "elsewhere/.scenario-run"})
      ASSERT_EQ(lchown(path(d).c_str(), lab::user(), lab::user()), 0) << d;
    ASSERT_EQ(mkdir((tmp + "/scenario-other").c_str(), 0777), 0);
    ASSERT_EQ(chmod((tmp + "/scenario-other").c_str(), 0777), 0);
    lab::write_file(tmp + "/scenario-other/.scenario-run", "");
    lab::write_file(tmp + "/scenario-other/kept", "kept\n");
  }
  // A live run's lock, held by the test.
  int held = open((tmp + "/scenario-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool locked = held >= 0 && flock(held, LOCK_EX) == 0;
  auto r = lab::run({.argv = {"scenario", "--plain", "sigself"}, .stdout_to = lab::out::pipe});
  if (held >= 0)
    close(held);
  ASSERT_TRUE(locked) << strerror(errno);
  EXPECT_EQ(r.st, status::exit_code(0)) << r.out;
  EXPECT_EQ(r.out.find("scenario: removed"), std::string::npos) << r.out;
  EXPECT_EQ(lab::read_file(tmp + "/scenario-nomark/kept"), "kept\n");
  EXPECT_EQ(lab::read_file(path("elsewhere/kept")), "kept\n");
  EXPECT_EQ(access((tmp + "/scenario-held/.scenario-run").c_str(), F_OK), 0);
  struct stat st;
  EXPECT_EQ(lstat((tmp + "/scenario-link").c_str(), &st), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(lab::read_file(tmp + "/scenario-other/kept"), "kept\n");
  }
}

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

// The refusal's hint fits who runs the runner: the owner may remove the
// object; anyone else is told whose it is, and to ask.
TEST_F(scenario, shared_ipc_refusal_hints_what_the_user_may_do) {
  lab::make_msg(0600, lab::user());
  auto own = lab::run({.argv = {"scenario", "--shared-ipc", "msg"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(own.st, status::exit_code(1));
  EXPECT_NE(own.err.find("remove it with `ipcrm -Q 75`"), std::string::npos) << own.err;
  ASSERT_EQ(msgctl(lab::msg_id(), IPC_RMID, nullptr), 0);
  if (geteuid() != 0)
    GTEST_SKIP() << "the object of another user is made by root: the tests do not run as root";
  int id = lab::make_sem(3, 0600, 0);
  auto theirs = lab::run({.argv = {"scenario", "--shared-ipc", "sem"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(theirs.st, status::exit_code(1));
  EXPECT_NE(theirs.err.find("it is root's (uid 0), not yours to remove: ask them or an administrator"),
            std::string::npos)
      << theirs.err;
  EXPECT_EQ(theirs.err.find("ipcrm"), std::string::npos) << theirs.err;
  EXPECT_EQ(lab::sem_id(), id);
}

// A set that another user makes under key 75 after the runner's look, and
// before gate1's semget: gate1 opens it, and the timeline says so, never
// that gate1 made it. gate1's removal is refused (root's set), and the
// runner's check of its cleanup looks for the set, not at gate1's status
// alone. gate1 is a stand-in that waits at a named pipe until the set is
// there, then runs the real one.
TEST_F(scenario, shared_ipc_never_calls_a_set_made_before_gate1_gate1s) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the set of another user is made by root: the tests do not run as root";
  link_in("gate1", ".bin/gate1.real");
  ASSERT_EQ(mkfifo(path("go").c_str(), 0666), 0);
  ASSERT_EQ(chown(path("go").c_str(), lab::user(), lab::user()), 0);
  replace("gate1", "read line < " + path("go") + "\nexec " + path(".bin/gate1.real"));
  auto p = start({"--plain", "--shared-ipc", "sem"});
  // The stand-in has the pipe open for reading: an open for writing that
  // does not wait succeeds.
  int go = -1;
  ASSERT_TRUE(lab::eventually([&] { return (go = open(path("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) << p.out();
  int id = lab::make_sem(3, 0666, 0);
  ASSERT_EQ(write(go, "go\n", 3), 3);
  close(go);
  EXPECT_EQ(p.wait(20s), status::exit_code(1)) << p.out();
  const std::string &log = p.out();
  EXPECT_EQ(log.find("made under key 75 by gate1"), std::string::npos) << log;
  EXPECT_NE(log.find("sem set id " + std::to_string(id) + " found under key 75 by gate1's semget, made before it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("NOT AS EXPECTED: gate1's cleanup removes the set: none is left under key 75"), std::string::npos)
      << log;
  EXPECT_EQ(lab::sem_id(), id);
}

// Traced, a write is a line of the terminal only where its descriptor is
// the terminal: a stand-in gate2 writes to a file and into a pipe (as a
// runner nested in the runner writes its log) before it runs the real one.
TEST_F(scenario, write_to_a_file_or_a_pipe_is_no_terminal_line) {
  link_in("gate2", ".bin/gate2.real");
  replace("gate2", "echo into-a-file > written\necho into-a-pipe | cat > /dev/null\nexec " + path(".bin/gate2.real"));
  auto p = start({"--plain", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  EXPECT_EQ(log.find("| into-a-"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(gate2 +\| ~ write to /[^ ]*/written, no terminal: 12 bytes )"
                                                R"("into-a-file\\x0a")")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\| ~ write to pipe:\[[0-9]+\], no terminal: 12 bytes )"
                                                R"("into-a-pipe\\x0a")")))
      << log;
}

TEST_F(scenario, shared_ipc_runs_where_the_key_is_free) {
  auto p = start({"--shared-ipc", "sem", "msg"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  EXPECT_NE(p.out().find("the machine's own IPC namespace"), std::string::npos) << p.out();
  EXPECT_EQ(lab::sem_id(), -1);
  EXPECT_EQ(lab::msg_id(), -1);
}

// --- where no namespace can be made ---

// The runner under the policy that forbids namespaces, as in a container:
// its standard output and error in one pipe. With `share`, it gets the
// test's turn on key 75, as a runner a test starts with lab::start does.
struct forbidden_run {
  sandbox::child c;
  std::string log;

  forbidden_run(const std::string &runner, bool share) {
    sandbox::spawn_options o;
    o.argv = {runner, "--plain", "sem"};
    o.stdout_to = sandbox::sink::pipe;
    o.stderr_to = sandbox::sink::same_as_stdout;
    o.uid = lab::user();
    o.before_exec = lab::forbid_namespaces;
    if (share && lab::turn() >= 0)
      o.keep_fds = {lab::turn()};
    c = sandbox::spawn(o);
  }
  ~forbidden_run() {
    if (c.pid > 0)
      kill(c.pid, SIGKILL);
    if (c.out >= 0)
      close(c.out);
  }
  forbidden_run(const forbidden_run &) = delete;
  forbidden_run &operator=(const forbidden_run &) = delete;

  // Reads until the log holds `text`, or its end when `text` is ""; false
  // at the deadline (with 0s: what is there, at once).
  bool read_until(const std::string &text, lab::duration d = 30s) {
    auto end = std::chrono::steady_clock::now() + d;
    while (text.empty() || log.find(text) == std::string::npos) {
      struct pollfd fd = {c.out, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end && poll(&fd, 1, 0) != 1)
        return false;
      poll(&fd, 1, 100);
      char buf[4096];
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n > 0)
        log.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return text.empty();
    }
    return true;
  }
  status end() {
    int ws = 0;
    if (waitpid(c.pid, &ws, 0) != c.pid)
      return {};
    c.pid = -1;
    return status::from_wait(ws);
  }
};

// It says why it has no namespace of its own and that it takes turns, and
// runs in the one there is, while key 75 is free.
TEST_F(scenario, forbidden_namespaces_leave_the_runner_taking_turns) {
  forbidden_run r(path(".bin/scenario"), true);
  ASSERT_TRUE(r.c.ok()) << r.c.why();
  ASSERT_TRUE(r.read_until("")) << r.log;
  EXPECT_EQ(r.end(), status::exit_code(0)) << r.log;
  EXPECT_NE(r.log.find("scenario: the machine's own IPC namespace (no private IPC namespace here: Operation not "
                       "permitted; it takes turns on key 75 with other runs and tests here, so it may wait for "
                       "them); key 75 is free"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("\n-- sem: as expected"), std::string::npos) << r.log;
  EXPECT_EQ(lab::sem_id(), -1);
}

// Another holds the turn: the runner names it, waits, touches nothing under
// the key meanwhile, and runs once the turn is free.
TEST_F(scenario, runner_waits_for_the_turn_of_another) {
  if (!lab::own_namespace())
    GTEST_SKIP() << "the test itself holds the turn of the namespace it shares";
  int go[2], ready[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  sandbox::child holder = sandbox::spawn_call({.keep_fds = {go[0], ready[1]}}, [&] {
    sandbox::turn t = sandbox::take_turn(1s);
    char c = t.ok() ? 'y' : 'n';
    [[maybe_unused]] ssize_t w = write(ready[1], &c, 1);
    [[maybe_unused]] ssize_t r = read(go[0], &c, 1); // until the test closes its end
    return 0;
  });
  close(go[0]);
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, 'y');

  forbidden_run r(path(".bin/scenario"), false);
  ASSERT_TRUE(r.c.ok()) << r.c.why();
  EXPECT_TRUE(r.read_until("scenario: waiting for the turn on key 75, which pid " + std::to_string(holder.pid) +
                           " (another run or a test) has\n"))
      << r.log;
  // Still waiting: nothing started, no set made. What it wrote so far is in
  // the log before the mark; what it writes once the turn is free, after.
  r.read_until("", 0s);
  EXPECT_EQ(r.log.find("== sem"), std::string::npos) << r.log;
  EXPECT_EQ(lab::sem_id(), -1);
  const std::string freed = "<the turn is free>\n";
  r.log += freed;
  close(go[1]);
  EXPECT_EQ(waitpid(holder.pid, nullptr, 0), holder.pid);
  ASSERT_TRUE(r.read_until("")) << r.log;
  EXPECT_EQ(r.end(), status::exit_code(0)) << r.log;
  size_t mark = r.log.find(freed);
  EXPECT_NE(r.log.find("no private IPC namespace here: Operation not permitted; it takes turns on key 75", mark),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("\n-- sem: as expected", mark), std::string::npos) << r.log;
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

// The width comes from the terminal, else COLUMNS; an absurd COLUMNS is
// capped at 1000 columns (every row within them, sem's lanes as wide as
// what they hold, more than 120 together) and one that is no number is not
// taken (the width of 120, sem's texts wrapped within it).
struct width_case {
  const char *name, *columns;
  size_t rule_at_least, rule_at_most; // the columns of the lanes' rule row
};

void PrintTo(const width_case &c, std::ostream *os) { *os << c.name; }

class scenario_width : public scenario, public ::testing::WithParamInterface<width_case> {};

size_t columns(const std::string &s);

TEST_P(scenario_width, is_bounded) {
  set_env("COLUMNS", GetParam().columns);
  auto p = start({"--lanes", "sem"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  auto rows = lab::lines(p.out());
  size_t longest = 0;
  for (const auto &r : rows)
    longest = std::max(longest, columns(r));
  EXPECT_LE(longest, 1000u);
  auto rule = std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("-------- ", 0) == 0; });
  ASSERT_NE(rule, rows.end()) << p.out().substr(0, 2000);
  EXPECT_GE(columns(*rule), GetParam().rule_at_least);
  EXPECT_LE(columns(*rule), GetParam().rule_at_most);
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_width,
                         ::testing::Values(width_case{"a_million", "1000000", 121, 1000},
                                           width_case{"beyond_a_long", "99999999999999999999999", 121, 1000},
                                           width_case{"eleven_digits", "99999999999", 121, 1000},
                                           width_case{"not_a_number", "200x", 100, 120}),
                         [](const auto &info) { return std::string(info.param.name); });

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
  // gate1 reads the set twice: 2 3 4, then 0 3 4 after gate2's take, or 2 3 4
  // again where gate2 ended, and its undo gave the 2 back, before the read.
  int before = count_rows(log, {"gate1", R"(~ semctl\([0-9]+, 0, GETALL, \[2, 3, 4\]\) = 0)"});
  int after = count_rows(log, {"gate1", R"(~ semctl\([0-9]+, 0, GETALL, \[0, 3, 4\]\) = 0)"});
  EXPECT_TRUE((before == 1 && after == 1) || (before == 2 && after == 0))
      << "gate1's reads: 2 3 4 " << before << " times, 0 3 4 " << after << " times\n"
      << log;
  // The loader's opens are let go unrecorded.
  EXPECT_EQ(log.find("openat(AT_FDCWD, \"/"), std::string::npos) << log;
  expect_nothing_left(log);
}

} // namespace
