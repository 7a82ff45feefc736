// What a true timeline must show, scenario by scenario, run again and again:
// each line in its writer's lane, the orders that the programs' own
// dependencies fix, every process named and ended with its status, every
// fork before anything of its child, "(waits in X)" only before what ends
// the wait, the kernel's changes once each, in their order and each put down
// to the call that made it. A run that shows an order that cannot have
// happened fails here, however rarely. Each run is judged from its --json
// log: the events' typed fields, values and causes, never the log's words.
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
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "json_log.h"
#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;
using nlohmann::json;

bool starts(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::string kind(const json &e) { return e.value("kind", ""); }
std::string label(const json &e) { return e.value("label", ""); }
std::string text(const json &e) { return e.value("text", ""); }
pid_t pid(const json &e) { return e.value("pid", 0); }
std::vector<long> values(const json &e) { return e.value("values", std::vector<long>{}); }
const json &cause(const json &e) {
  static const json none = json::object();
  return e.contains("cause") ? e["cause"] : none;
}

using holds = std::function<bool(const json &)>;

// A line a program wrote, as a person reads it (KOI8-R decoded).
holds line_is(const std::string &prefix) {
  return [=](const json &e) { return kind(e) == "line" && starts(text(e), prefix); };
}
holds line_of(const std::string &writer, const std::string &prefix) {
  return [=](const json &e) { return kind(e) == "line" && label(e) == writer && starts(text(e), prefix); };
}
holds of(const std::string &what, const std::string &who) {
  return [=](const json &e) { return kind(e) == what && label(e) == who; };
}
holds waits(const std::string &who, const std::string &call) {
  return [=](const json &e) { return kind(e) == "waits_in" && label(e) == who && e.value("call", "") == call; };
}
holds ended_with(const std::string &who, int code) {
  return [=](const json &e) { return kind(e) == "ended" && label(e) == who && e.value("exit_code", -1) == code; };
}
holds signal(const std::string &what, const std::string &who, const std::string &name) {
  return [=](const json &e) { return kind(e) == what && label(e) == who && e.value("signal_name", "") == name; };
}
holds change_of(const std::string &object) {
  return [=](const json &e) { return kind(e) == "object_change" && e.value("object", "") == object; };
}
// A change of `object` that `by`'s call `call` made.
holds changed_by(const std::string &object, pid_t by, const std::string &call) {
  return [=](const json &e) {
    const json &c = cause(e);
    return change_of(object)(e) && c.value("kind", "") == "call" && c.value("pid", 0) == by &&
           c.value("call", "") == call;
  };
}

// "gate1's semctl SETALL", "gate2's undo": a change's cause, to show.
std::string cause_of(const json &e) {
  const json &c = cause(e);
  std::string call = c.value("kind", "") == "call" ? c.value("call", "") : c.value("kind", "");
  std::string command = c.value("command", "");
  return c.value("by", "?") + "'s " + call + (command.empty() ? "" : " " + command);
}

// One run's events, and what the facts found false in them.
struct timeline {
  std::vector<json> events;
  std::vector<std::string> falsehoods;

  void wrong(const std::string &what) { falsehoods.push_back(what); }

  // The index of the first event from `from` on that `is` holds for, or -1.
  long find(const holds &is, long from = 0) const {
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < events.size(); i++)
      if (is(events[i]))
        return static_cast<long>(i);
    return -1;
  }
  long last(const holds &is) const {
    for (size_t i = events.size(); i-- > 0;)
      if (is(events[i]))
        return static_cast<long>(i);
    return -1;
  }
  long count(const holds &is) const { return std::count_if(events.begin(), events.end(), is); }
  std::vector<long> all(const holds &is) const {
    std::vector<long> at;
    for (size_t i = 0; i < events.size(); i++)
      if (is(events[i]))
        at.push_back(static_cast<long>(i));
    return at;
  }
  const json &at(long i) const { return events[static_cast<size_t>(i)]; }
  // `a` comes before `b`, both there.
  void before(long a, long b, const std::string &what) {
    if (a < 0 || b < 0 || a >= b)
      wrong(what + " (events " + std::to_string(a) + " and " + std::to_string(b) + ")");
  }
  // The pid of the process shown as `who`: from its start, or its exec.
  pid_t pid_of(const std::string &who) const {
    long i = find([&](const json &e) { return (kind(e) == "started" || kind(e) == "execed") && label(e) == who; });
    return i < 0 ? 0 : pid(at(i));
  }
};

// Facts of every traced timeline: the times go forward; every process has
// a name; nothing of a process comes before its start or fork, or after
// its end; every process ends once, with its status. An object's change
// names its cause's pid, which may have ended (an undo): it is the
// kernel's, not the process's. Each "(X returns)" ends the one "(waits in
// X)" its process is in, and no process waits in two calls at once; a wait
// that took a child's status at once (its `reaped`) ends none, and a
// "(waits in X)" may stay open: the process ended in it.
void every_timeline(timeline &t) {
  std::map<pid_t, long> born, ended;
  std::map<pid_t, std::string> in; // the wait each process is in
  for (size_t i = 0; i < t.events.size(); i++) {
    const json &e = t.events[i];
    std::string at = " at event " + std::to_string(i);
    if (kind(e) == "waits_in") {
      if (in.count(pid(e)))
        t.wrong(e.dump() + at + ": a second wait while in " + in[pid(e)]);
      in[pid(e)] = e.value("call", "");
    } else if (kind(e) == "wait_ends") {
      auto it = in.find(pid(e));
      if (it != in.end() && it->second == e.value("call", ""))
        in.erase(it);
      else if (!(e.value("call", "") == "wait" && e.value("reaped", 0) > 0))
        t.wrong(e.dump() + at + ": ends no wait");
    } else if (kind(e) == "ended") {
      in.erase(pid(e));
    }
    if (i > 0 && e.value("t", 0.0) < t.events[i - 1].value("t", 0.0))
      t.wrong("time goes back" + at);
    if (label(e) == "?" || starts(label(e), "pid "))
      t.wrong("a process without a name: \"" + label(e) + "\"" + at);
    if (kind(e) == "forked")
      born[e.value("child", 0)] = static_cast<long>(i);
    pid_t p = pid(e);
    if (p <= 0 || kind(e) == "object_change" || label(e) == "[runner]")
      continue;
    if ((kind(e) == "started" || kind(e) == "adopted") && !born.count(p))
      born[p] = static_cast<long>(i);
    std::string which = "pid " + std::to_string(p) + " (" + kind(e) + ")";
    if (!born.count(p))
      t.wrong(which + at + " before its start or fork");
    if (ended.count(p))
      t.wrong(which + at + " after its end");
    if (kind(e) == "ended") {
      ended[p] = static_cast<long>(i);
      if (!e.value("status_known", false))
        t.wrong("pid " + std::to_string(p) + " ended without its status");
    }
  }
  for (const auto &[p, at] : born)
    if (!ended.count(p))
      t.wrong("pid " + std::to_string(p) + " never ends");
}

// A change as a fact wants it: the values after it, and its cause.
struct change {
  std::vector<long> values; // none: removed
  std::string cause;        // "gate1's semctl SETALL"
};

std::string shown(const std::vector<change> &changes) {
  std::string s;
  for (const change &c : changes) {
    s += " [";
    for (long v : c.values)
      s += (s.back() == '[' ? "" : " ") + std::to_string(v);
    s += ", " + c.cause + "]";
  }
  return s;
}

void sem(timeline &t) {
  t.before(t.find(waits("gate1", "semop")), t.find(of("started", "gate2")), "gate1 waits before gate2 starts");
  if (t.count(line_is("sem:")) != 2 || t.count(line_of("gate1", "sem:")) != 2)
    t.wrong("gate1's first two lines in gate1's lane");
  if (t.count(line_is("gate2:")) != 2 || t.count(line_of("gate2", "gate2:")) != 2)
    t.wrong("gate2's lines in gate2's lane");
  t.before(t.find(line_of("gate2", "gate2:")), t.find(line_of("gate1", "gate1:")),
           "gate1's third line only after gate2's first");
  // 0 0 0 as gate1 makes the set, 1 1 1 by its SETALL, 2 3 4 by its semop,
  // 0 3 4 by gate2's; 2 3 4 again as gate2's undo is applied, whenever
  // gate2 ends before gate1 removes the set; removed by gate1.
  std::vector<change> want = {{{0, 0, 0}, "gate1's semget"},
                              {{1, 1, 1}, "gate1's semctl SETALL"},
                              {{2, 3, 4}, "gate1's semop"},
                              {{0, 3, 4}, "gate2's semop"}};
  long removal = t.find([](const json &e) { return change_of("sem")(e) && e.value("gone", false); });
  long gate2_end = t.find(of("ended", "gate2"));
  if (gate2_end >= 0 && gate2_end < removal) {
    want.push_back({{2, 3, 4}, "gate2's undo"});
    pid_t gate2 = t.pid_of("gate2");
    t.before(gate2_end, t.find([&](const json &e) {
      return change_of("sem")(e) && cause(e).value("kind", "") == "undo" && cause(e).value("pid", 0) == gate2 &&
             values(e) == std::vector<long>{2, 3, 4} &&
             e.value("before", std::vector<long>{}) == std::vector<long>{0, 3, 4};
    }),
             "gate2's undo, semaphore 0 back to 2, told after its end");
  }
  want.push_back({{}, "gate1's semctl IPC_RMID"});
  std::vector<change> got;
  for (long i : t.all(change_of("sem")))
    got.push_back({values(t.at(i)), cause_of(t.at(i))});
  auto same = [](const change &a, const change &b) { return a.values == b.values && a.cause == b.cause; };
  if (got.size() != want.size() || !std::equal(got.begin(), got.end(), want.begin(), same))
    t.wrong("the set's values and their causes:" + shown(got) + "; expected" + shown(want));
  if (removal < 0 || !t.at(t.find(change_of("sem"))).value("made", false))
    t.wrong("the set made first and removed last");
}

void shm(timeline &t) {
  if (t.count(line_is("seg1")) != 3 || t.count(line_of("seg1", "seg1")) != 3)
    t.wrong("seg1's lines in seg1's lane");
  if (t.count(line_is("seg2")) < 2 || t.count(line_is("seg2")) != t.count(line_of("seg2", "seg2")))
    t.wrong("seg2's lines in seg2's lane");
  t.before(t.find(line_of("seg1", "seg1:shmid=")),
           t.find([](const json &e) { return of("line", "seg2")(e) && has(text(e), "значение-"); }),
           "seg2 lists the words only after seg1's first line");
  long sends = t.find(signal("signal_sent", "seg2", "SIGHUP"));
  t.before(t.last(line_of("seg2", "seg2")), sends, "seg2's SIGHUP after its lines");
  t.before(sends, t.find(signal("signal_taken", "seg1", "SIGHUP")), "seg1 gets the SIGHUP after seg2 sends it");
  // Made by seg1, attached by seg1 twice and by seg2 once, in whatever
  // order; taken off the key by seg1's IPC_RMID.
  pid_t seg1 = t.pid_of("seg1"), seg2 = t.pid_of("seg2");
  long made = t.find([](const json &e) { return change_of("shm")(e) && e.value("made", false); });
  if (made < 0 || t.count([](const json &e) { return change_of("shm")(e) && e.value("made", false); }) != 1 ||
      cause_of(t.at(made)) != "seg1's shmget")
    t.wrong("the segment made once, by seg1's shmget");
  auto attached = [&](long n) {
    return [=](const json &e) {
      return change_of("shm")(e) && !e.value("off_key", false) && values(e) == std::vector<long>{n};
    };
  };
  long once = t.find(attached(1)), twice = t.find(attached(2)), thrice = t.find(attached(3));
  t.before(made, once, "the segment is made before it is attached");
  t.before(once, twice, "attached once, then twice");
  t.before(twice, thrice, "attached twice, then 3 times");
  if (t.count(attached(3)) != 1)
    t.wrong("each change of the segment told once");
  int by_seg1 = 0, by_seg2 = 0;
  for (long i : {once, twice, thrice}) {
    if (i < 0)
      continue;
    by_seg1 += changed_by("shm", seg1, "shmat")(t.at(i));
    by_seg2 += changed_by("shm", seg2, "shmat")(t.at(i));
  }
  if (by_seg1 != 2 || by_seg2 != 1)
    t.wrong("the three attachments are seg1's two shmat and seg2's one");
  auto off = t.all([](const json &e) { return change_of("shm")(e) && e.value("left_key", false); });
  if (off.size() != 1 || cause_of(t.at(off[0])) != "seg1's shmctl IPC_RMID")
    t.wrong("the segment taken off the key once, by seg1's shmctl IPC_RMID");
}

// A client's reply: sent by the server after the client's request, received
// by the client after it is sent, and waited for only before it is sent.
// The queue's changes say who sent and who received; the server's line
// after each send ("qserver: replied to PID") says to whom it sent.
void reply_in_order(timeline &t, const std::string &server, const std::string &client, pid_t to) {
  pid_t from = t.pid_of(server);
  auto sends = t.all(changed_by("msg", from, "msgsnd"));
  auto lines = t.all(line_of(server, "qserver: replied to "));
  if (sends.size() != lines.size()) {
    t.wrong(server + " sends as many replies as it prints lines");
    return;
  }
  long sent = -1, told = -1;
  for (size_t k = 0; k < lines.size(); k++) {
    t.before(sends[k], lines[k], server + " prints its line after its send");
    if (k + 1 < sends.size())
      t.before(lines[k], sends[k + 1], server + " prints its line before its next send");
    if (text(t.at(lines[k])) == "qserver: replied to " + std::to_string(to))
      sent = sends[k], told = lines[k];
  }
  if (told < 0) {
    t.wrong(server + " replies to " + client);
    return;
  }
  long request = t.find(changed_by("msg", to, "msgsnd"));
  long received = t.find(changed_by("msg", to, "msgrcv"));
  long printed_reply = t.find(line_of(client, "Клиент: "));
  t.before(request, sent, client + "'s request before the reply to it");
  t.before(sent, received, client + " receives its reply after it is sent");
  t.before(received, printed_reply, client + " prints its reply after receiving it");
  t.before(sent, told, server + " prints its line after its send");
  if (long waits_at = t.find(waits(client, "msgrcv")); waits_at >= 0)
    t.before(waits_at, sent, client + " waits for its reply only before it is sent");
}

void msg(timeline &t) {
  pid_t server = t.pid_of("qserver");
  long made = t.find([](const json &e) { return change_of("msg")(e) && e.value("made", false); });
  t.before(made, t.find(waits("qserver", "msgrcv")), "the queue is made before qserver waits on it");
  if (made < 0 || !changed_by("msg", server, "msgget")(t.at(made)))
    t.wrong("the queue made by qserver's msgget");
  long gone = t.find([](const json &e) { return change_of("msg")(e) && e.value("gone", false); });
  if (gone < 0 || cause_of(t.at(gone)) != "qserver's msgctl IPC_RMID")
    t.wrong("the queue removed by qserver's msgctl IPC_RMID");
  for (const char *client : {"qclient#1", "qclient#2"}) {
    pid_t p = t.pid_of(client);
    if (p <= 0) {
      t.wrong(std::string(client) + " not started");
      continue;
    }
    reply_in_order(t, "qserver", client, p);
  }
  if (t.count(line_is("Клиент: ")) != 2 || t.count(line_is("qserver: ")) != 2 ||
      t.count(line_of("qserver", "qserver: ")) != 2)
    t.wrong("each reply line in its writer's lane");
}

void fifo(timeline &t) {
  long made = t.find([](const json &e) { return change_of("fifo")(e) && (e.value("mode", 0u) & S_IFMT) == S_IFIFO; });
  t.before(made, t.find(of("started", "fifowrite1")), "the pipe is made first");
  if (made >= 0 && cause_of(t.at(made)) != "fifomake's mknod")
    t.wrong("the pipe made by fifomake's mknod, not " + cause_of(t.at(made)));
  long reader = t.find(of("started", "reader"));
  t.before(t.find(waits("fifowrite1", "open")), reader, "fifowrite1 waits for the reader");
  t.before(t.find(waits("fifowrite2", "open")), reader, "fifowrite2 waits for the reader");
  if (t.count([](const json &e) { return kind(e) == "line" && text(e).empty(); }) != 9 ||
      t.count([](const json &e) { return line_of("fifowrite2", "")(e) && text(e).empty(); }) != 9)
    t.wrong("fifowrite2's nine empty lines in its lane");
  long eof = t.find(line_of("reader", "end of file after 108 bytes"));
  if (eof < 0 || t.find(of("waits_in", "reader"), eof) >= 0)
    t.wrong("the reader ends after its end of file, waiting in nothing");
}
bool forks(const json &e) { return kind(e) == "forked" && !e.value("thread", false); }

void forkcopy(timeline &t) {
  if (t.count(forks) != 1)
    t.wrong("one fork");
  if (t.count(ended_with("forkcopy", 0)) != 2)
    t.wrong("both copiers end with exit 0");
}

// A launcher: its workers' lines are theirs, it writes none; its wait
// comes after its second fork; each worker is named by its exec after its
// fork; the survivor is adopted after the launcher's end.
void launcher(timeline &t, const std::string &name, const std::string &first, const std::string &second) {
  if (t.count(of("line", name)) != 0)
    t.wrong(name + " itself prints nothing");
  auto forked = t.all([&](const json &e) { return forks(e) && label(e) == name; });
  if (forked.size() != 2) {
    t.wrong(name + " forks twice");
    return;
  }
  // A worker that ends before the launcher reaches its wait leaves it none.
  if (long waits_at = t.find(waits(name, "wait")); waits_at >= 0)
    t.before(forked[1], waits_at, name + " waits after its second fork");
  for (const std::string &worker : {first, second})
    t.before(forked[0],
             t.find([&](const json &e) { return of("execed", worker)(e) && e.value("program", "") == worker; }),
             worker + " named by its exec, after the fork");
  t.before(t.find(ended_with(name, 0)), t.find([](const json &e) { return kind(e) == "adopted"; }),
           "the survivor adopted after " + name + "'s end");
}

void runpair(timeline &t) {
  launcher(t, "runpair", "repeat1.out", "repeat2.out");
  if (t.count(line_is("hello")) != 1 || t.count(line_of("repeat1.out", "hello")) != 1)
    t.wrong("repeat1.out's one line in its lane");
  long worlds = t.count(line_is("repeat2: world"));
  if (worlds < 2 || t.count(line_of("repeat2.out", "repeat2: world")) != worlds)
    t.wrong("repeat2.out's lines in its lane");
  t.before(t.find(ended_with("repeat1.out", 0)), t.find(of("ended", "runpair")), "repeat1.out ends before runpair");
}

void master(timeline &t) {
  launcher(t, "master", "server.out", "client.out");
  if (t.count(line_is("Клиент: ")) != 1 || t.count(line_of("client.out", "Клиент: ")) != 1)
    t.wrong("client.out's line in its lane");
  long replied = t.find(line_is("qserver: replied to "));
  if (replied >= 0 && label(t.at(replied)) != "server.out")
    t.wrong("server.out's line in its lane");
  pid_t client = t.pid_of("client.out");
  if (replied >= 0 && client > 0)
    reply_in_order(t, "server.out", "client.out", client);
}

void sigself(timeline &t) {
  long sends = t.find(signal("signal_sent", "sigself", "SIGINT"));
  t.before(sends, t.find(signal("signal_taken", "sigself", "SIGINT")), "sigself gets its SIGINT after sending it");
  t.before(sends, t.find(signal("signal_taken", "sleep", "SIGINT")), "sleep gets the SIGINT after sigself sends it");
  if (t.find([](const json &e) { return of("ended", "sleep")(e) && e.value("signal_name", "") == "SIGINT"; }) < 0)
    t.wrong("sleep ends by SIGINT");
}

struct facts_case {
  const char *name;
  int rounds; // runs of the scenario, each judged
  void (*facts)(timeline &t);
};

void PrintTo(const facts_case &c, std::ostream *os) { *os << c.name; }

class scenario_facts : public scenario, public ::testing::WithParamInterface<facts_case> {
protected:
  static std::string log_of(int round) { return "run" + std::to_string(round) + ".jsonl"; }
};

TEST_P(scenario_facts, every_run_shows_only_what_can_have_happened) {
  const auto &c = GetParam();
  // The runs side by side, each runner with a namespace of its own (one
  // after another where none can be made: they would meet under key 75);
  // every other one with the calls shown: they add rows, never change the
  // order of the others.
  std::vector<lab::proc> runs;
  runs.reserve(static_cast<size_t>(c.rounds));
  for (int round = 0; round < c.rounds; round++) {
    std::vector<std::string> args = {"--plain", "--json", path(log_of(round)), c.name};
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
    timeline t{read_json_log(path(log_of(round))), {}};
    ASSERT_FALSE(t.events.empty()) << "no events in " << log_of(round) << "\n" << log;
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
                                           facts_case{"forkcopy", 5, forkcopy}, facts_case{"runpair", 3, runpair},
                                           facts_case{"master", 10, master}, facts_case{"sigself", 10, sigself}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- where the runner cannot trace ---

// Sampled, the runner says so once, names no writer on a terminal that
// several processes share, and gives lines read from two terminals at once
// one time, with a remark that their order between the terminals is not
// known.
TEST_F(scenario, sampled_log_claims_no_more_than_it_knows) {
  auto p = start({"--plain", "--json", path("sampled.jsonl"), "--sampled", "master", "sem", "shm", "msg"});
  EXPECT_EQ(p.wait(30s), status::exit_code(0)) << p.out();
  const std::string &log = p.out();
  auto lines = lab::lines(log);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string &l) { return has(l, "the runner cannot trace here (--sampled), so it samples"); }),
            1)
      << log;
  auto events = read_json_log(path("sampled.jsonl"));
  ASSERT_FALSE(events.empty()) << log;
  long client_lines = 0;
  for (const json &e : events)
    if (kind(e) == "line" && e.value("scenario", "") == "master") {
      client_lines += starts(text(e), "Клиент: ");
      EXPECT_EQ(label(e), "master's terminal") << "a line on master's terminal, whoever wrote it: " << e.dump();
    }
  EXPECT_EQ(client_lines, 1) << log;
  int remarks = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const json &e = events[i];
    EXPECT_NE(kind(e), "call") << "a system call in a sampled log: " << e.dump();
    if (kind(e) != "runner_note" ||
        !has(text(e), "terminals, read at once: their order between the terminals is not known"))
      continue;
    remarks++;
    // The lines read in that pass follow, at the remark's time.
    ASSERT_LT(i + 1, events.size()) << log;
    EXPECT_EQ(kind(events[i + 1]), "line") << events[i + 1].dump();
    EXPECT_EQ(events[i + 1].value("t", -1.0), e.value("t", -2.0)) << events[i + 1].dump();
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
  o.argv = {path(".bin/scenario"), "--plain", "--json", path("forbidden.jsonl"), "--trace", "master", "sem"};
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
  auto events = read_json_log(path("forbidden.jsonl"));
  EXPECT_FALSE(events.empty()) << log;
  for (const json &e : events) {
    EXPECT_NE(kind(e), "call") << e.dump();
    if (kind(e) == "line" && e.value("scenario", "") == "master") {
      EXPECT_EQ(label(e), "master's terminal") << e.dump();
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
