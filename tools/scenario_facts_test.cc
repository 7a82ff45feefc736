// What a true timeline must show, scenario by scenario, run again and again:
// each line in its writer's lane, the orders that the programs' own
// dependencies fix, every process named and ended with its status, every
// fork before anything of its child, "(waits in X)" only before what ends
// the wait, the kernel's changes once each and in their order. A run that
// shows an order that cannot have happened fails here, however rarely.
//
// And where the runner cannot trace (ptrace forbidden by a seccomp policy,
// or --sampled): the sampled log claims no more than it knows.

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;

// One run's rows, and what the facts found false in them.
struct timeline_rows {
  std::vector<log_row> rows;
  std::vector<std::string> falsehoods;

  void wrong(const std::string &what) { falsehoods.push_back(what); }

  // The index of the first row from `from` on that `is` holds for, or -1.
  long find(const std::function<bool(const log_row &)> &is, long from = 0) const {
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < rows.size(); i++)
      if (is(rows[i]))
        return static_cast<long>(i);
    return -1;
  }
  long last(const std::function<bool(const log_row &)> &is) const {
    for (size_t i = rows.size(); i-- > 0;)
      if (is(rows[i]))
        return static_cast<long>(i);
    return -1;
  }
  long count(const std::function<bool(const log_row &)> &is) const {
    return std::count_if(rows.begin(), rows.end(), is);
  }
  // `a` comes before `b`, both shown.
  void before(long a, long b, const std::string &what) {
    if (a < 0 || b < 0 || a >= b)
      wrong(what + " (rows " + std::to_string(a) + " and " + std::to_string(b) + ")");
  }
};

bool starts(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// A program's own line: not the runner's words about a process.
bool printed(const log_row &r) {
  return r.label != "[runner]" && r.label != "[kernel]" &&
         (r.text.empty() || (r.text[0] != '(' && r.text.compare(0, 2, "~ ") != 0));
}

auto labelled(const std::string &label, const std::string &prefix) {
  return [=](const log_row &r) { return r.label == label && starts(r.text, prefix); };
}
auto text_is(const std::string &prefix) {
  return [=](const log_row &r) { return starts(r.text, prefix); };
}
auto line_is(const std::string &prefix) {
  return [=](const log_row &r) { return printed(r) && starts(r.text, prefix); };
}

// The pid a row names first, "(pid N ...".
pid_t pid_of(const log_row &r) {
  static const std::regex pid(R"(\(pid ([0-9]+)[ :].*)");
  std::smatch m;
  return std::regex_match(r.text, m, pid) ? std::stoi(m[1].str()) : 0;
}

// Facts of every traced timeline: the times go forward; every process has
// a name; nothing of a process comes before its start or fork, or after
// its end; every process ends once, with its status.
void every_timeline(timeline_rows &t) {
  std::map<pid_t, long> born, ended;
  static const std::regex forks(R"(\(pid [0-9]+ forks pid ([0-9]+)\))");
  for (size_t i = 0; i < t.rows.size(); i++) {
    const log_row &r = t.rows[i];
    if (i > 0 && r.t < t.rows[i - 1].t)
      t.wrong("time goes back at row " + std::to_string(i));
    if (r.label == "?" || starts(r.label, "pid "))
      t.wrong("a process without a name: \"" + r.label + "\" at row " + std::to_string(i));
    std::smatch m;
    if (std::regex_match(r.text, m, forks))
      born[std::stoi(m[1].str())] = static_cast<long>(i);
    pid_t pid = pid_of(r);
    if (pid == 0 || r.label == "[runner]")
      continue;
    if (has(r.text, ": ") && !has(r.text, " ended: ") && !born.count(pid)) // "(pid N: ./gate1)"
      born[pid] = static_cast<long>(i);
    if (!born.count(pid))
      t.wrong("pid " + std::to_string(pid) + " at row " + std::to_string(i) + " before its start or fork");
    if (ended.count(pid))
      t.wrong("pid " + std::to_string(pid) + " at row " + std::to_string(i) + " after its end");
    if (has(r.text, " ended"))
      ended[pid] = static_cast<long>(i);
    if (has(r.text, " ended;"))
      t.wrong("pid " + std::to_string(pid) + " ended without its status");
  }
  for (const auto &[pid, at] : born)
    if (!ended.count(pid))
      t.wrong("pid " + std::to_string(pid) + " never ends");
}

// The kernel lane's semaphore values, in order: "made ... values 0 0 0",
// "sem 1 1 1 after ...", and an empty list for the removal.
std::vector<std::string> semaphore_states(const timeline_rows &t) {
  std::vector<std::string> states;
  static const std::regex values(R"(sem ([0-9]+ [0-9]+ [0-9]+)[ :].*|sem set id .* values ([0-9 ]+))");
  for (const log_row &r : t.rows) {
    if (r.label != "[kernel]" || !starts(r.text, "sem"))
      continue;
    std::smatch m;
    if (std::regex_match(r.text, m, values))
      states.push_back(m[1].matched ? m[1].str() : m[2].str());
    else if (starts(r.text, "sem set removed"))
      states.emplace_back();
  }
  return states;
}

void sem(timeline_rows &t) {
  t.before(t.find(labelled("gate1", "(waits in semop)")), t.find(labelled("gate2", "(pid ")),
           "gate1 waits before gate2 starts");
  if (t.count(line_is("sem:")) != 2 || t.count(labelled("gate1", "sem:")) != 2)
    t.wrong("gate1's first two lines in gate1's lane");
  if (t.count(line_is("gate2:")) != 2 || t.count(labelled("gate2", "gate2:")) != 2)
    t.wrong("gate2's lines in gate2's lane");
  t.before(t.find(labelled("gate2", "gate2:")), t.find(labelled("gate1", "gate1:")),
           "gate1's third line only after gate2's first");
  // 0 0 0 as made, 1 1 1, 2 3 4, 0 3 4; 2 3 4 again as gate2's undo is
  // applied, whenever gate2 ends before gate1 removes the set; removed.
  std::vector<std::string> want = {"0 0 0", "1 1 1", "2 3 4", "0 3 4"};
  long removal = t.find(text_is("sem set removed"));
  long gate2_end = t.find([](const log_row &r) { return r.label == "gate2" && has(r.text, " ended: "); });
  if (gate2_end >= 0 && gate2_end < removal) {
    want.emplace_back("2 3 4");
    t.before(gate2_end, t.find(text_is("sem 2 3 4: semaphore 0 back to 2 as gate2's undo is applied")),
             "gate2's undo told after its end");
  }
  want.emplace_back();
  std::vector<std::string> got = semaphore_states(t);
  if (got != want) {
    std::string shown;
    for (const auto &s : got)
      shown += " [" + s + "]";
    t.wrong("the set's values in the kernel lane:" + shown);
  }
}

void shm(timeline_rows &t) {
  if (t.count(line_is("seg1")) != 3 || t.count(labelled("seg1", "seg1")) != 3)
    t.wrong("seg1's lines in seg1's lane");
  if (t.count(line_is("seg2")) < 2 || t.count(line_is("seg2")) != t.count(labelled("seg2", "seg2")))
    t.wrong("seg2's lines in seg2's lane");
  t.before(t.find(labelled("seg1", "seg1:shmid=")),
           t.find([](const log_row &r) { return r.label == "seg2" && printed(r) && has(r.text, "значение-"); }),
           "seg2 lists the words only after seg1's first line");
  long sends = t.find([](const log_row &r) { return r.label == "seg2" && has(r.text, " sends SIGHUP "); });
  t.before(t.last(labelled("seg2", "seg2")), sends, "seg2's SIGHUP after its lines");
  t.before(sends, t.find([](const log_row &r) { return r.label == "seg1" && has(r.text, " gets SIGHUP "); }),
           "seg1 gets the SIGHUP after seg2 sends it");
  long made = t.find(text_is("shm segment id "));
  long once = t.find(text_is("shm attached once")), twice = t.find(text_is("shm attached twice"));
  long thrice = t.find(text_is("shm attached 3 times"));
  t.before(made, once, "the segment is made before it is attached");
  t.before(once, twice, "attached once, then twice");
  t.before(twice, thrice, "attached twice, then 3 times");
  if (t.count(text_is("shm attached 3 times")) != 1 || t.count(text_is("shm segment id ")) != 1)
    t.wrong("each change of the segment told once");
}

// A client's reply: sent by the server after the client's request, received
// by the client after it is sent, and waited for only before it is sent.
// With the calls shown (--trace) against the server's msgsnd; without, the
// server's line, which it prints after its msgsnd, is the latest the send
// can be.
void reply_in_order(timeline_rows &t, const std::string &server, const std::string &client, pid_t pid) {
  std::string p = std::to_string(pid);
  long sent = t.find([&](const log_row &r) {
    return r.label == server && starts(r.text, "~ msgsnd(") && has(r.text, "{" + p + ", ");
  });
  long received = t.find([&](const log_row &r) { return r.label == client && starts(r.text, "~ msgrcv("); });
  long request = t.find([&](const log_row &r) { return r.label == client && starts(r.text, "~ msgsnd("); });
  long printed_reply = t.find(labelled(client, "Клиент: "));
  long told = t.find(labelled(server, "qserver: replied to " + p));
  long waits = t.find(labelled(client, "(waits in msgrcv)"));
  if (sent >= 0) {
    t.before(request, sent, client + "'s request before the reply to it");
    t.before(sent, received, client + " receives its reply after it is sent");
    t.before(received, printed_reply, client + " prints its reply after receiving it");
    t.before(sent, told, server + " prints its line after its send");
  }
  long latest = sent >= 0 ? sent : told;
  if (waits >= 0 && latest >= 0)
    t.before(waits, latest, client + " waits for its reply only before it is sent");
}

void msg(timeline_rows &t) {
  t.before(t.find(text_is("msg queue id ")), t.find(labelled("qserver", "(waits in msgrcv)")),
           "the queue is made before qserver waits on it");
  for (const char *client : {"qclient#1", "qclient#2"}) {
    long start = t.find(labelled(client, "(pid "));
    if (start < 0) {
      t.wrong(std::string(client) + " not started");
      continue;
    }
    reply_in_order(t, "qserver", client, pid_of(t.rows[static_cast<size_t>(start)]));
  }
  if (t.count(line_is("Клиент: ")) != 2 || t.count(line_is("qserver: ")) != 2 ||
      t.count(labelled("qserver", "qserver: ")) != 2)
    t.wrong("each reply line in its writer's lane");
}

void fifo(timeline_rows &t) {
  t.before(t.find(text_is("fifo prwx")), t.find(labelled("fifowrite1", "(pid ")), "the pipe is made first");
  long reader = t.find(labelled("reader", "(pid "));
  t.before(t.find(labelled("fifowrite1", "(waits in open)")), reader, "fifowrite1 waits for the reader");
  t.before(t.find(labelled("fifowrite2", "(waits in open)")), reader, "fifowrite2 waits for the reader");
  if (t.count([](const log_row &r) { return r.text.empty(); }) != 9 ||
      t.count([](const log_row &r) { return r.label == "fifowrite2" && r.text.empty(); }) != 9)
    t.wrong("fifowrite2's nine empty lines in its lane");
  long eof = t.find(labelled("reader", "end of file after 108 bytes"));
  if (eof < 0 || t.find(labelled("reader", "(waits in"), eof) >= 0)
    t.wrong("the reader ends after its end of file, waiting in nothing");
}

void forkcopy(timeline_rows &t) {
  long fork = t.find([](const log_row &r) { return has(r.text, " forks pid "); });
  if (fork < 0 || t.count([](const log_row &r) { return has(r.text, " forks pid "); }) != 1)
    t.wrong("one fork");
  if (t.count([](const log_row &r) { return r.label == "forkcopy" && has(r.text, " ended: exit 0)"); }) != 2)
    t.wrong("both copiers end with exit 0");
}

// A launcher: its workers' lines are theirs, it writes none; its wait
// comes after its second fork; each worker is named by its exec after its
// fork; the survivor is adopted after the launcher's end.
void launcher(timeline_rows &t, const std::string &name, const std::string &first, const std::string &second) {
  if (t.count([&](const log_row &r) { return printed(r) && r.label == name; }) != 0)
    t.wrong(name + " itself prints nothing");
  std::vector<long> forks;
  for (size_t i = 0; i < t.rows.size(); i++)
    if (t.rows[i].label == name && has(t.rows[i].text, " forks pid "))
      forks.push_back(static_cast<long>(i));
  if (forks.size() != 2) {
    t.wrong(name + " forks twice");
    return;
  }
  // A worker that ends before the launcher reaches its wait leaves it none.
  if (long waits = t.find(labelled(name, "(waits in wait)")); waits >= 0)
    t.before(forks[1], waits, name + " waits after its second fork");
  for (const std::string &worker : {first, second})
    t.before(forks[0], t.find([&](const log_row &r) { return r.label == worker && has(r.text, " runs " + worker); }),
             worker + " named by its exec, after the fork");
  long end = t.find([&](const log_row &r) { return r.label == name && has(r.text, " ended: exit 0)"); });
  t.before(end, t.find([&](const log_row &r) { return has(r.text, " lost its parent"); }),
           "the survivor adopted after " + name + "'s end");
}

void runpair(timeline_rows &t) {
  launcher(t, "runpair", "repeat1.out", "repeat2.out");
  if (t.count(line_is("hello")) != 1 || t.count(labelled("repeat1.out", "hello")) != 1)
    t.wrong("repeat1.out's one line in its lane");
  long worlds = t.count(line_is("repeat2: world"));
  if (worlds < 2 || t.count(labelled("repeat2.out", "repeat2: world")) != worlds)
    t.wrong("repeat2.out's lines in its lane");
  t.before(t.find([](const log_row &r) { return r.label == "repeat1.out" && has(r.text, " ended: exit 0)"); }),
           t.find([](const log_row &r) { return r.label == "runpair" && has(r.text, " ended: "); }),
           "repeat1.out ends before runpair");
}

void master(timeline_rows &t) {
  launcher(t, "master", "server.out", "client.out");
  if (t.count(line_is("Клиент: ")) != 1 || t.count(labelled("client.out", "Клиент: ")) != 1)
    t.wrong("client.out's line in its lane");
  long replied = t.find(line_is("qserver: replied to "));
  if (replied >= 0 && t.rows[static_cast<size_t>(replied)].label != "server.out")
    t.wrong("server.out's line in its lane");
  long client = t.find([](const log_row &r) { return r.label == "client.out" && has(r.text, " runs client.out"); });
  if (replied >= 0 && client >= 0)
    reply_in_order(t, "server.out", "client.out", pid_of(t.rows[static_cast<size_t>(client)]));
}

void sigself(timeline_rows &t) {
  long sends = t.find([](const log_row &r) { return r.label == "sigself" && has(r.text, " sends SIGINT "); });
  t.before(sends, t.find([](const log_row &r) { return r.label == "sigself" && has(r.text, " gets SIGINT "); }),
           "sigself gets its SIGINT after sending it");
  t.before(sends, t.find([](const log_row &r) { return r.label == "sleep" && has(r.text, " gets SIGINT "); }),
           "sleep gets the SIGINT after sigself sends it");
  if (t.find([](const log_row &r) { return r.label == "sleep" && has(r.text, " ended: signal 2 (SIGINT))"); }) < 0)
    t.wrong("sleep ends by SIGINT");
}

struct facts_case {
  const char *name;
  int rounds; // runs of the scenario, each judged
  void (*facts)(timeline_rows &t);
};

void PrintTo(const facts_case &c, std::ostream *os) { *os << c.name; }

class scenario_facts : public scenario, public ::testing::WithParamInterface<facts_case> {};

TEST_P(scenario_facts, every_run_shows_only_what_can_have_happened) {
  const auto &c = GetParam();
  // The runs side by side, each runner with a namespace of its own (one
  // after another where none can be made: they would meet under key 75);
  // every other one with the calls shown: they add rows, never change the
  // order of the others.
  std::vector<lab::proc> runs;
  runs.reserve(static_cast<size_t>(c.rounds));
  for (int round = 0; round < c.rounds; round++) {
    std::vector<std::string> args = {"--plain", c.name};
    if (round % 2 == 1)
      args.insert(args.begin(), "--trace");
    runs.push_back(start(args));
    if (!lab::own_namespace())
      runs.back().wait(40s);
  }
  std::vector<lab::proc *> all;
  all.reserve(runs.size());
  for (lab::proc &p : runs)
    all.push_back(&p);
  EXPECT_TRUE(all_end(all, 40s));
  for (int round = 0; round < c.rounds; round++) {
    lab::proc &p = runs[static_cast<size_t>(round)];
    EXPECT_EQ(p.wait(40s), status::exit_code(0)) << p.out();
    const std::string &log = p.out();
    if (size_t said = log.find("cannot trace here"); said != std::string::npos)
      GTEST_SKIP() << log.substr(said, log.find('\n', said) - said);
    timeline_rows t{rows_of(log, c.name), {}};
    every_timeline(t);
    c.facts(t);
    std::string found;
    for (const auto &f : t.falsehoods)
      found += "  " + f + "\n";
    ASSERT_TRUE(t.falsehoods.empty()) << "run " << round + 1 << " of " << c.rounds << " shows:\n" << found << log;
    expect_nothing_left(log);
  }
}

INSTANTIATE_TEST_SUITE_P(scenario, scenario_facts,
                         ::testing::Values(facts_case{"sem", 10, sem}, facts_case{"shm", 10, shm},
                                           facts_case{"msg", 10, msg}, facts_case{"fifo", 10, fifo},
                                           facts_case{"forkcopy", 5, forkcopy}, facts_case{"runpair", 2, runpair},
                                           facts_case{"master", 10, master}, facts_case{"sigself", 10, sigself}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- where the runner cannot trace ---

// Sampled, the runner says so once, names no writer on a terminal that
// several processes share, and gives lines read from two terminals at once
// one time, with a remark that their order between the terminals is not
// known.
TEST_F(scenario, sampled_log_claims_no_more_than_it_knows) {
  auto p = start({"--plain", "--sampled", "master", "sem", "shm", "msg"});
  EXPECT_EQ(p.wait(30s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  auto lines = lab::lines(log);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string &l) { return has(l, "the runner cannot trace here (--sampled), so it samples"); }),
            1)
      << log;
  auto master_rows = rows_of(log, "master");
  long client_lines = 0;
  for (const log_row &r : master_rows)
    if (printed(r)) {
      client_lines += starts(r.text, "Клиент: ");
      EXPECT_EQ(r.label, "master's terminal") << "a line on master's terminal, whoever wrote it: " << r.text;
    }
  EXPECT_EQ(client_lines, 1) << log;
  int remarks = 0;
  for (const char *name : {"master", "sem", "shm", "msg"}) {
    auto rows = rows_of(log, name);
    for (size_t i = 0; i < rows.size(); i++) {
      if (!has(rows[i].text, "terminals, read at once: their order between the terminals is not known"))
        continue;
      remarks++;
      // The lines read in that pass follow, at the remark's time.
      ASSERT_LT(i + 1, rows.size()) << log;
      EXPECT_TRUE(printed(rows[i + 1])) << log;
      EXPECT_EQ(rows[i].t, rows[i + 1].t) << log;
    }
    for (const log_row &r : rows)
      EXPECT_FALSE(starts(r.text, "~ ")) << "a system call in a sampled log: " << r.text;
  }
  // Whether two terminals' lines meet in one pass is the machine's timing:
  // no count of them is asserted.
  RecordProperty("remarks", remarks);
  expect_nothing_left(log);
}

// ptrace forbidden, as a container's seccomp policy forbids it: the BPF
// program, made before the fork so that the child only installs it. Empty
// when libseccomp cannot make it (2.5 exports only to a descriptor).
std::vector<sock_filter> ptrace_forbidden() {
  std::vector<sock_filter> f;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  int fd = memfd_create("filter", MFD_CLOEXEC);
  struct stat st {};
  if (ctx && fd >= 0 && seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW) == 0 &&
      seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) == 0 && seccomp_export_bpf(ctx, fd) == 0 &&
      fstat(fd, &st) == 0) {
    f.resize(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
    if (pread(fd, f.data(), f.size() * sizeof(sock_filter), 0) != static_cast<ssize_t>(f.size() * sizeof(sock_filter)))
      f.clear();
  }
  if (fd >= 0)
    close(fd);
  if (ctx)
    seccomp_release(ctx);
  return f;
}

// In the child, before the runner's exec. 0, or the errno that failed.
int install_filter(const std::vector<sock_filter> &f) {
  struct sock_fprog prog = {static_cast<unsigned short>(f.size()), const_cast<sock_filter *>(f.data())};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
    return errno;
  return 0;
}

// Where ptrace is forbidden the runner says why, once, and samples; its
// log claims no writer on a shared terminal, and no system call.
TEST_F(scenario, forbidden_ptrace_leaves_the_runner_sampling) {
  sandbox::spawn_options o;
  o.argv = {path(".bin/scenario"), "--plain", "--trace", "master", "sem"};
  o.stdout_to = sandbox::sink::pipe;
  o.stderr_to = sandbox::sink::same_as_stdout;
  o.uid = lab::user();
  std::vector<sock_filter> forbidden = ptrace_forbidden();
  ASSERT_FALSE(forbidden.empty()) << "libseccomp made no filter";
  o.before_exec = [&forbidden] { return install_filter(forbidden); };
  if (lab::turn() >= 0)
    o.keep_fds = {lab::turn()}; // the test's turn on key 75, where it has no namespace of its own
  sandbox::child c = sandbox::spawn(o);
  ASSERT_TRUE(c.ok()) << c.why();
  std::string log;
  auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    struct pollfd fd = {c.out, POLLIN, 0};
    poll(&fd, 1, 100);
    char buf[4096];
    ssize_t n = read(c.out, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      break;
    if (n > 0)
      log.append(buf, static_cast<size_t>(n));
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the runner still runs\n" << log;
  }
  close(c.out);
  int ws = 0;
  ASSERT_EQ(waitpid(c.pid, &ws, 0), c.pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << sandbox::wait_status_text(ws) << "\n" << log;
  EXPECT_NE(log.find("the runner cannot trace here (ptrace: Operation not permitted), so it "
                     "samples"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--trace shows no system calls"), std::string::npos) << log;
  for (const char *name : {"master", "sem"})
    for (const log_row &r : rows_of(log, name)) {
      EXPECT_FALSE(starts(r.text, "~ ")) << r.text;
      if (std::string(name) == "master" && printed(r)) {
        EXPECT_EQ(r.label, "master's terminal") << r.text;
      }
    }
  EXPECT_NE(log.find("\n-- sem: as expected"), std::string::npos) << log;
}

TEST_F(scenario, trace_needs_the_tracer) {
  auto r = lab::run({.argv = {"scenario", "--trace", "--sampled", "sem"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--trace needs the tracer"), std::string::npos) << r.err;
}

} // namespace
