// The scenario runner, run as a person runs it: each scenario's log shows the
// lines and object states that prove it worked, and nothing outlives a run,
// whether it ends, hits its deadline or is interrupted.

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

const char *const programs[] = {"scenario", "gate1",    "gate2",      "seg1",       "seg2",     "qclient",
                                "qserver",  "fifomake", "fifowrite1", "fifowrite2", "forkcopy", "repeat1",
                                "repeat2",  "runpair",  "master",     "sigself"};

const char *const names[] = {"sem", "shm", "msg", "fifo", "forkcopy", "runpair", "master", "sigself"};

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
    ASSERT_EQ(0, mkdir(path(".bin").c_str(), 0755));
    for (const char *p : programs)
      install(p, std::string(".bin/") + p);
    // The runner's working directories go here, where the test can see them.
    ASSERT_EQ(0, mkdir(path("tmp").c_str(), 0755));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(path("tmp").c_str(), lab::user(), lab::user()));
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
    lab::write_file(path(std::string(".bin/") + program), "#!/bin/sh\n" + script + "\n", 0755);
  }

  lab::proc start(std::vector<std::string> args) {
    args.insert(args.begin(), "scenario");
    return lab::start({.argv = args, .stdout_to = lab::out::pipe});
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
    EXPECT_EQ(0u, lab::children(getpid()).size()) << log;
    DIR *d = opendir(path("tmp").c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d));)
      EXPECT_TRUE(std::string(".") == e->d_name || std::string("..") == e->d_name) << "left in TMPDIR: " << e->d_name;
    closedir(d);
  }
};

// --- each scenario's log ---

// A row of the plain log: "  12.345  label       | text". The text is a
// regular expression over the whole rest of the row; {pid:LABEL} stands for
// the pid the runner gave when it started LABEL.
struct row {
  const char *label;
  const char *text;
  int times = 0; // 0: at least once
};

struct scenario_case {
  const char *name;
  const char *by_hand; // a line of the commands printed before the timeline
  std::vector<row> rows;
  lab::duration patience = 20s;
};

void PrintTo(const scenario_case &c, std::ostream *os) { *os << c.name; }

std::string escaped(const std::string &s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::string with_pids(std::string text, const std::string &log) {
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

int count_rows(const std::string &log, const row &r) {
  std::regex re(R"( *[0-9]+\.[0-9]{3}  )" + escaped(r.label) + R"( *\| )" + with_pids(r.text, log));
  int n = 0;
  for (const auto &line : lab::lines(log))
    n += std::regex_match(line, re);
  return n;
}

const scenario_case cases[] = {
    {"sem",
     "terminal 2   ./gate2",
     {{"gate1", R"(\(pid [0-9]+: \./gate1\))"},
      {"gate1", "sem:Начальные значения семафоров 1  1  1", 1},
      {"gate1", "sem: Значения семафоров 2  3  4", 1},
      {"gate1", R"(\(waits in semop\))"},
      {"[kernel]", "sem 2 3 4"},
      {"gate2", "gate2: Значения семафоров 2  3  4"},
      {"gate2", "gate2: Значения семафоров [02]  3  4", 2},
      {"gate1", "gate1: Значения семафоров [02]  3  4", 1},
      {"[kernel]", "sem set removed"},
      {"gate1", R"(\(pid {pid:gate1} ended: exit 0\))", 1},
      {"gate2", R"(\(pid {pid:gate2} ended: exit 0\))", 1}}},
    {"shm",
     "terminal 1   ./seg2",
     {{"seg2", R"(\(pid {pid:seg2} now runs at nice 19\))"},
      {"seg1", "seg1:shmid=[0-9]+ addr1=[0-9a-f]+ addr2=[0-9a-f]+", 1},
      {"seg1", "seg1: адрес-[0-9a-f]+\tзначение-{pid:seg1}", 1},
      {"seg1", "seg1: адрес-[0-9a-f]+\tзначение-10", 1},
      {"seg2", "seg2: shmid=[0-9]+ адрес=[0-9a-f]+ ", 1},
      {"seg2", "seg2: адрес-[0-9a-f]+\tзначение-{pid:seg1}", 1},
      {"seg1", R"(\(pid {pid:seg1} ended: exit 129\))", 1},
      {"seg2", R"(\(pid {pid:seg2} ended: exit 0\))", 1}}},
    {"msg",
     "terminal 2   ./qclient & ./qclient; wait",
     {{"qserver", R"(\(waits in msgrcv\))"},
      {"[kernel]", "msg 0 messages"},
      {"qclient#1", "Клиент: Получил от процесса с pid {pid:qserver}", 1},
      {"qclient#2", "Клиент: Получил от процесса с pid {pid:qserver}", 1},
      {"qserver", "qserver: replied to {pid:qclient#1}", 1},
      {"qserver", "qserver: replied to {pid:qclient#2}", 1},
      {"[runner]", R"(kill -TERM {pid:qserver} .*)", 1},
      {"[kernel]", "msg queue removed"},
      {"qserver", R"(\(pid {pid:qserver} ended: exit 0\))", 1}}},
    {"fifo",
     "terminal 2   od -c fifo",
     {{"fifomake", R"(\(pid {pid:fifomake} ended: exit 0\))", 1},
      {"[kernel]", "fifo prwx.*"},
      {"fifowrite1", R"(\(waits in open\))"},
      {"fifowrite2", R"(\(waits in open\))"},
      {"reader", R"(read [0-9]+ bytes: [0-9]+ x "hello\\0")"},
      {"reader", "end of file after 108 bytes.*", 1},
      {"fifowrite2", "", 9},
      {"fifowrite1", R"(\(pid {pid:fifowrite1} ended: exit 0\))", 1},
      {"fifowrite2", R"(\(pid {pid:fifowrite2} ended: exit 0\))", 1}}},
    {"forkcopy",
     "./forkcopy source target; cmp source target",
     {{"forkcopy", R"(\(pid {pid:forkcopy}: \./forkcopy source target\))", 1},
      // At least: a sanitizer's leak check at exit runs in a child task too.
      {"forkcopy", R"(\(pid {pid:forkcopy} forks pid [0-9]+\))"},
      {"forkcopy", R"(\(pid {pid:forkcopy} ended: exit 0\))", 1},
      {"[runner]", "(the target is an exact copy.*|[0-9]+ of 20000 bytes landed late.*)", 1}}},
    {"runpair",
     "./runpair 2 hello 5 world",
     {{"runpair", R"(\(pid {pid:runpair} forks pid [0-9]+\))"},
      {"runpair", "hello", 2},
      {"runpair", "repeat2: world"},
      {"repeat1.out", R"(\(pid [0-9]+ ended.*)"},
      {"runpair", R"(\(pid {pid:runpair} ended: exit 0\))", 1},
      {"repeat2.out", R"(\(pid [0-9]+ lost its parent: the runner adopts it.*)", 1},
      {"[runner]", R"(kill -TERM [0-9]+ +\(repeat2\.out.*)", 1},
      {"repeat2.out", R"(\(pid [0-9]+ ended: signal 15 \(SIGTERM\)\))", 1}},
     40s},
    {"master",
     "./master",
     // master and client.out may come and go between two looks of the
     // runner, and so may server.out's adoption: the runner's kill of the
     // server it left over is what shows that it ran on.
     {{"master", "Клиент: Получил от процесса с pid [0-9]+", 1},
      {"master", R"(\(pid {pid:master} ended: exit 0\))", 1},
      {"[runner]", R"(kill -TERM [0-9]+ +\(server\.out.*)", 1},
      {"server.out", R"(\(pid [0-9]+ ended: exit 0\))", 1}}},
    {"sigself",
     "sleep 30 | ./sigself",
     {{"sleep", R"(\(waits in sleep\))"},
      {"sigself", R"(\(pid [0-9]+: \./sigself, in process group {pid:sleep}\))", 1},
      {"sigself", R"(\(pid {pid:sigself} ended: exit 0\))", 1},
      {"sleep", R"(\(pid {pid:sleep} ended: signal 2 \(SIGINT\)\))", 1}}},
};

class scenario_log : public scenario, public ::testing::WithParamInterface<scenario_case> {};

TEST_P(scenario_log, LogShowsItsEvents) {
  const auto &c = GetParam();
  auto p = start({c.name});
  EXPECT_EQ(status::exit_code(0), p.wait(c.patience));
  const std::string &log = p.out();
  EXPECT_NE(std::string::npos, log.find(c.by_hand)) << log;
  for (const auto &r : c.rows) {
    int n = count_rows(log, r);
    if (r.times == 0) {
      EXPECT_GE(n, 1) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
    } else {
      EXPECT_EQ(n, r.times) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
    }
  }
  EXPECT_NE(std::string::npos, log.find(std::string("\n-- ") + c.name + ": as expected")) << log;
  EXPECT_NE(std::string::npos, log.find("\n== 1 scenario, all as expected")) << log;
  EXPECT_EQ("", p.err());
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_log, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(scenario, names_run_in_the_order_given) {
  auto p = start({"sigself", "sem"});
  EXPECT_EQ(status::exit_code(0), p.wait(20s));
  size_t a = p.out().find("\n== sigself:"), b = p.out().find("\n== sem:");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << p.out();
  EXPECT_NE(std::string::npos, p.out().find("\n== 2 scenarios, all as expected")) << p.out();
}

// --- the Russian lines ---

struct bytes_case {
  const char *locale;
  const char *flag;
  bool koi8; // the KOI8-R bytes, else UTF-8
};

void PrintTo(const bytes_case &c, std::ostream *os) { *os << c.locale << " " << c.flag; }

class scenario_bytes : public scenario, public ::testing::WithParamInterface<bytes_case> {};

TEST_P(scenario_bytes, DecodedOnlyForAUtf8LocaleWithoutRaw) {
  const auto &c = GetParam();
  if (std::string(c.locale) == "C.UTF-8") {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    if (!l)
      GTEST_SKIP() << "no C.UTF-8 locale here";
    freelocale(l);
  }
  set_env("LC_ALL", c.locale);
  std::vector<std::string> args = {"sem"};
  if (*c.flag)
    args.insert(args.begin(), c.flag);
  auto p = start(args);
  EXPECT_EQ(status::exit_code(0), p.wait(20s));
  std::string utf8 = "| sem:Начальные значения семафоров 1  1  1\n";
  std::string koi8 = "| " + lab::koi8("sem:Начальные значения семафоров 1  1  1\n");
  const std::string &log = p.out();
  EXPECT_EQ(c.koi8, log.find(koi8) != std::string::npos) << lab::show(log);
  EXPECT_EQ(!c.koi8, log.find(utf8) != std::string::npos) << lab::show(log);
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_bytes,
                         ::testing::Values(bytes_case{"C.UTF-8", "", false}, bytes_case{"C.UTF-8", "--raw", true},
                                           bytes_case{"C", "", true}),
                         [](const auto &info) {
                           return std::string(*info.param.flag ? "Raw" : "Default") +
                                  (std::string(info.param.locale) == "C" ? "_CLocale" : "_Utf8Locale");
                         });

// --- the command line ---

TEST_F(scenario, unknown_name_lists_the_valid_ones_and_runs_nothing) {
  auto r = lab::run({.argv = {"scenario", "sem", "nosuch"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(status::exit_code(2), r.st);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("no scenario named \"nosuch\"")) << r.err;
  for (const char *n : names)
    EXPECT_NE(std::string::npos, r.err.find(std::string("\n  ") + n + " ")) << n << "\n" << r.err;
}

TEST_F(scenario, unknown_option_is_a_usage_error) {
  auto r = lab::run({.argv = {"scenario", "--bogus"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(status::exit_code(2), r.st);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("usage: scenario")) << r.err;
}

TEST_F(scenario, list_names_each_scenario_with_a_line) {
  auto r = lab::run({.argv = {"scenario", "--list"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(status::exit_code(0), r.st);
  auto rows = lab::lines(r.out);
  ASSERT_EQ(std::size(names), rows.size()) << r.out;
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_TRUE(std::regex_match(rows[i], std::regex(std::string("  ") + names[i] + " +[a-z].{20,}"))) << rows[i];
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
  EXPECT_EQ(status::exit_code(0), p.wait(20s)) << p.out();
  expect_nothing_left(p.out());
  int left = ns.objects();
  if (left >= 0) {
    EXPECT_EQ(0, left);
  }
}

// gate2 replaced by a process that never ends: gate1 holds the set, waits,
// and is killed by the runner, so only the runner can remove the set.
struct interrupt_case {
  const char *flag; // "" or --shared-ipc
};

void PrintTo(const interrupt_case &c, std::ostream *os) { *os << (*c.flag ? c.flag : "private namespace"); }

class scenario_interrupt : public scenario, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(scenario_interrupt, MidScenarioLeavesNothing) {
  replace("gate2", "exec sleep 60");
  std::vector<std::string> args = {"sem", "shm"};
  if (*GetParam().flag)
    args.insert(args.begin(), GetParam().flag);
  auto p = start(args);
  ASSERT_TRUE(p.wait_for("scenario: ")) << p.out();
  namespace_of ns(p.pid);
  ASSERT_TRUE(p.wait_for("[kernel]    | sem 2 3 4\n")) << p.out();
  ASSERT_TRUE(p.wait_for("gate2       | (pid ")) << p.out();
  // The stand-in runs: sleep has replaced the shell.
  ASSERT_TRUE(lab::eventually([&] {
    auto pids = pids_in(p.out());
    return std::any_of(pids.begin(), pids.end(),
                       [](pid_t pid) { return lab::read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; });
  })) << p.out();
  p.signal(SIGINT);
  EXPECT_EQ(status::exit_code(130), p.wait(10s));
  const std::string &log = p.out();
  EXPECT_NE(std::string::npos, log.find("-- sem: interrupted")) << log;
  EXPECT_EQ(std::string::npos, log.find("== shm")) << "a scenario started after the interrupt\n" << log;
  expect_nothing_left(log);
  if (*GetParam().flag) {
    EXPECT_EQ(-1, lab::sem_id()); // the test's own namespace is the runner's
  } else {
    int left = ns.objects();
    if (left >= 0) {
      EXPECT_EQ(0, left);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_interrupt,
                         ::testing::Values(interrupt_case{""}, interrupt_case{"--shared-ipc"}),
                         [](const auto &info) { return *info.param.flag ? "SharedIpc" : "PrivateIpc"; });

// The stand-in also leaves a process of a session of its own, out of the
// reach of a kill of its process group.
TEST_F(scenario, hung_program_is_reported_and_killed_at_the_deadline) {
  bool setsid = access("/usr/bin/setsid", X_OK) == 0;
  replace("gate2", setsid ? "/usr/bin/setsid sleep 60 &\nexec sleep 60" : "exec sleep 60");
  auto p = start({"--shared-ipc", "sem"});
  EXPECT_EQ(status::exit_code(1), p.wait(20s));
  const std::string &log = p.out();
  EXPECT_NE(std::string::npos, log.find("NOT AS EXPECTED: gave up after")) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pid [0-9]+ \(gate2\) still runs at the end)"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(pid [0-9]+ \(gate1\) still runs at the end: it waits in semop)")))
      << log;
  EXPECT_NE(std::string::npos, log.find("-- sem: NOT as expected")) << log;
  expect_nothing_left(log);
  EXPECT_EQ(-1, lab::sem_id());
}

TEST_F(scenario, missing_program_fails_its_scenario_only) {
  ASSERT_EQ(0, unlink(path(".bin/seg1").c_str()));
  auto p = start({"shm", "sem"});
  EXPECT_EQ(status::exit_code(1), p.wait(20s));
  EXPECT_NE(std::string::npos, p.out().find("\n-- shm: cannot run: seg1 missing in ")) << p.out();
  EXPECT_NE(std::string::npos, p.out().find("\n-- sem: as expected")) << p.out();
  EXPECT_NE(std::string::npos, p.out().find("\n== 1 of 2 scenarios NOT as expected: shm\n")) << p.out();
  expect_nothing_left(p.out());
}

// --- the machine's namespace ---

TEST_F(scenario, shared_ipc_refuses_a_key_in_use_and_leaves_it_alone) {
  int id = lab::make_sem(5, 0600, lab::user());
  auto r = lab::run({.argv = {"scenario", "--shared-ipc", "sem"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(status::exit_code(1), r.st);
  EXPECT_NE(std::string::npos, r.err.find("a semaphore set (id " + std::to_string(id) + ",")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("refusing to disturb it")) << r.err;
  EXPECT_EQ(id, lab::sem_id());
  EXPECT_EQ(5u, lab::sem_stat(id).sem_nsems);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), lab::sem_values(id));
}

TEST_F(scenario, shared_ipc_runs_where_the_key_is_free) {
  auto p = start({"--shared-ipc", "sem", "msg"});
  EXPECT_EQ(status::exit_code(0), p.wait(20s));
  EXPECT_NE(std::string::npos, p.out().find("the machine's own IPC namespace")) << p.out();
  EXPECT_EQ(-1, lab::sem_id());
  EXPECT_EQ(-1, lab::msg_id());
}

// --- the other views ---

TEST_F(scenario, lanes_put_each_process_in_its_column) {
  set_env("COLUMNS", "120");
  auto p = start({"--lanes", "sem"});
  EXPECT_EQ(status::exit_code(0), p.wait(20s));
  auto rows = lab::lines(p.out());
  auto head = std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("    time gate1 ", 0) == 0; });
  ASSERT_NE(rows.end(), head) << p.out();
  size_t gate2 = head->find("gate2"), kernel = head->find("[kernel]");
  ASSERT_NE(std::string::npos, kernel);
  EXPECT_LE(head->size(), 120u);
  auto at = [&](const std::string &text) {
    for (const auto &r : rows)
      if (r.find(text) != std::string::npos)
        return r.find(text);
    return std::string::npos;
  };
  EXPECT_EQ(kernel, at("sem 2 3 4")) << p.out();
  EXPECT_EQ(gate2, at("gate2: ")) << p.out();
  EXPECT_EQ(9u, at("sem:Нач")) << p.out();
}

// A long text wraps in its lane at blanks (a tab is blanks by then); a word
// is cut only where it is longer than the lane, and then fills its row. The
// seg lanes' texts hold long words (the addresses): at 120 columns a lane
// is 27 wide and every word fits, at 60 it is 12 and the addresses do not.
struct wrap_case {
  const char *columns;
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
      R"(|\(pid [0-9]+ ended: exit [0-9]+\)|\(waits in [a-z]+\)|\(pid [0-9]+ forks pid [0-9]+\))");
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

TEST_P(scenario_wrap, LanesBreakAtBlanksAndCutOnlyLongerWords) {
  set_env("COLUMNS", GetParam().columns);
  auto p = start({"--lanes", "shm"});
  EXPECT_EQ(p.wait(20s), status::exit_code(0));
  auto rows = lab::lines(p.out());
  auto head = std::find_if(rows.begin(), rows.end(), [](const auto &r) { return r.rfind("    time seg2 ", 0) == 0; });
  ASSERT_NE(rows.end(), head) << p.out();
  ASSERT_NE(std::string::npos, head->find("seg1")) << *head;
  const size_t time = 9, lane = head->find("seg1") - time;
  // An event's first row has its time, the rows after it blanks there; all
  // of them are in one lane, here the first two, seg2's and seg1's.
  std::vector<std::vector<std::string>> events;
  bool in_seg_lane = false;
  for (auto r = head + 2; r != rows.end() && r->rfind("-- shm:", 0) != 0; ++r) {
    size_t text = r->find_first_not_of(' ', time);
    if (text == std::string::npos)
      continue;
    size_t at = time + (text - time) / lane * lane;
    if (r->rfind(std::string(time, ' '), 0) != 0) {
      in_seg_lane = at < time + 2 * lane;
      if (in_seg_lane)
        events.emplace_back();
    }
    if (in_seg_lane)
      events.back().push_back(r->substr(at));
  }
  int wrapped = 0;
  for (const auto &e : events) {
    std::vector<bool> cut_allowed;
    std::string shown;
    for (const auto &row : e) {
      EXPECT_LE(columns(row), lane - 1) << "wider than its lane: \"" << row << "\"\n" << p.out();
      cut_allowed.push_back(row.find(' ') == std::string::npos && columns(row) == lane - 1);
      shown += (shown.empty() ? "" : " / ") + row;
    }
    wrapped += e.size() > 1;
    EXPECT_TRUE(joins_to_a_seg_text(e, cut_allowed)) << "broken inside a word that fits its lane: " << shown << "\n"
                                                     << p.out();
  }
  EXPECT_GT(wrapped, 0) << p.out();
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_wrap, ::testing::Values(wrap_case{"120"}, wrap_case{"60"}),
                         [](const auto &info) { return std::string("Columns") + info.param.columns; });

TEST_F(scenario, trace_adds_the_system_calls) {
  std::string strace;
  for (const char *d : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
    if (access(d, X_OK) == 0)
      strace = d;
  if (strace.empty())
    GTEST_SKIP() << "strace is not installed";
  auto p = start({"--trace", "sem", "sigself"});
  EXPECT_EQ(status::exit_code(0), p.wait(30s));
  const std::string &log = p.out();
  auto said = log.find("--trace: strace cannot trace here");
  if (said != std::string::npos)
    GTEST_SKIP() << log.substr(said, log.find('\n', said) - said);
  for (const row &r : std::vector<row>{
           {"gate1", R"(~ execve\("\./gate1".*)", 1},
           {"gate1", R"(~ sem(timed)?op\(.*sem_op=1.*sem_op=2.*sem_op=3.*\) = 0)", 1},
           {"gate1", R"(~ sem(timed)?op\(.*sem_op=0.*\) = 0.*)", 1},
           {"gate2", R"(~ sem(timed)?op\(.*sem_op=-2.*\) = 0)", 1},
           {"sigself", R"(~ kill\(0, SIGINT\) = 0)", 1},
           {"sigself", R"(~ --- SIGINT \{.*)", 1},
           {"sleep", R"(~ --- SIGINT \{.*)", 1},
           {"sleep", R"(\(pid {pid:sleep} ended: signal 2 \(SIGINT\)\))", 1},
       })
    EXPECT_EQ(r.times, count_rows(log, r)) << r.label << " | " << with_pids(r.text, log) << "\n" << log;
  expect_nothing_left(log);
}

} // namespace
