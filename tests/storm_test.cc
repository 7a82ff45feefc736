// Signal storms: gate1 and seg1 hit by one signal at a random moment, from the
// moment they start to just after their wait begins, alone and beside their
// peer. Every run must end promptly, leave nothing under the key, and leave
// output that is whole lines of the program's sequence, never torn or repeated.
//
// The moments come from a seeded generator; a failure names the seed, and
// LAB_SEED=N reruns the same moments.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A caught signal must end the program within this.
constexpr auto prompt = 2s;
constexpr int shards = 6, runs = 50;

// --- what the kernel says of a process's signals ---

// The process's signal masks, all empty when it is gone.
sandbox::signal_masks masks_of(pid_t pid) { return sandbox::signals_of(pid).value_or(sandbox::signal_masks{}); }

// Once a handler is installed it stays until the process ends; before, the
// signal meets its default action if it arrives before the program's first
// sigprocmask, however early that call comes: the loader and the C library
// run first, and no program can catch anything there.
bool catches(pid_t pid, int sig) { return sandbox::signal_masks::has(masks_of(pid).caught, sig); }

// What a process is doing, for a failure message.
std::string where(pid_t pid) {
  std::ostringstream s;
  auto m = masks_of(pid);
  s << "state " << lab::state(pid) << ", system call " << lab::syscall_of(pid) << ", pending " << std::hex << m.pending
    << "/" << m.shared_pending << ", blocked " << m.blocked;
  return s.str();
}

bool default_ignores(int sig) { return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH; }
bool default_stops(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Whether the process has begun to exit (PF_EXITING in /proc/PID/stat): it
// gives up its mappings after this, before it becomes a zombie.
bool exiting(pid_t pid) {
  auto st = lab::stat_of(pid);
  return !st || st->exiting();
}

// Sleeps until the moment, on an absolute timer: the moment is random, not
// a synchronisation, and a spin would take the processor from the programs
// (seg2 runs at the lowest priority). The timer wakes the test a little
// late, by what the scheduler takes on this machine: the sleep ends that much
// early, as the last wake-ups were late, so that the moments keep the spread
// they were drawn with.
std::chrono::nanoseconds lateness{0};

void pause_until(steady::time_point t) {
  auto asked = t - lateness;
  if (asked <= steady::now())
    return;
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count();
  struct timespec at = {static_cast<time_t>(since_epoch / 1'000'000'000),
                        static_cast<long>(since_epoch % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
    continue;
  // A moving average: one wake-up delayed by a busy processor moves it little.
  lateness += (steady::now() - asked - lateness) / 8;
}

// --- the line sequences ---

// How many whole lines of `seq` the output is, or -1 when it is none.
int prefix_of(const std::string &out, const std::vector<std::string> &seq) {
  std::string acc;
  for (size_t k = 0;; k++) {
    if (out == acc)
      return static_cast<int>(k);
    if (k == seq.size() || out.compare(0, acc.size(), acc) != 0)
      return -1;
    acc += seq[k];
  }
}

// gate1's line 3 shows 0 when it reads before gate2 has ended, 2 after.
// gate2 started before the wait may lower semaphore 0 between the raise and
// the reading of line 2, which then shows 0 too.
int gate1_prefix(const std::string &out, pid_t, bool peer) {
  for (int raised : {2, 0})
    for (int sem0 : {0, 2}) {
      if (raised == 0 && !peer)
        continue;
      int k = prefix_of(out, {expected::gate1_initial(1, 1, 1), expected::gate1_raised(raised, 3, 4),
                              expected::gate1_released(sem0, 3, 4)});
      if (k >= 0)
        return k;
    }
  return -1;
}

// seg1's sequence follows from its line 1: the list shows its pid and 10
// beside addr2+4 and addr2+8. Line 1 is printed anew from what it says, so
// a torn or padded number does not match.
int seg1_prefix(const std::string &out, pid_t pid, bool) {
  if (out.empty())
    return 0;
  auto f = expected::read_seg1_first(out);
  if (!f)
    return -1;
  return prefix_of(out, {expected::seg1_first(f->shmid, f->addr1, f->addr2),
                         expected::seg_list_line("seg1", f->addr2 + 4, pid),
                         expected::seg_list_line("seg1", f->addr2 + 8, 10)});
}

// --- the owners and what a storm allows of them ---

struct owner {
  const char *name;
  std::vector<int> table; // the signals it catches
  long wait_call;         // where it sleeps in its wait
  int (*object)(key_t);   // its object under the key, or -1
  int (*prefix)(const std::string &out, pid_t pid, bool peer);
  std::set<int> caught_lines; // lines a caught signal leaves
  int waiting_lines;          // lines printed once the wait has begun
};

std::vector<int> range_without(int from, int to, const std::set<int> &gaps) {
  std::vector<int> v;
  for (int s = from; s <= to; s++)
    if (!gaps.count(s))
      v.push_back(s);
  return v;
}

// gate1 takes a caught signal only with the mask open around a semop: at the
// raise (after line 1) or in the wait (after line 2). seg1 takes it only in
// sigsuspend, after all three lines.
const owner gate1{"gate1", range_without(1, 18, {SIGKILL}), SYS_semtimedop, lab::sem_id, gate1_prefix, {1, 2}, 2};
const owner seg1{"seg1", range_without(1, 22, {SIGKILL, SIGSTOP}), SYS_rt_sigsuspend, lab::shm_id, seg1_prefix, {3}, 3};

void remove_leftovers() {
  if (int id = lab::sem_id(); id >= 0)
    semctl(id, 0, IPC_RMID);
  if (int id = lab::shm_id(); id >= 0)
    shmctl(id, IPC_RMID, nullptr);
}

// The signal of one run, and when it comes.
struct shot {
  int sig;         // the caught signal sent, or SIGCONT after a SIGSTOP
  bool stop_first; // SIGSTOP at the moment, then SIGCONT once stopped
  std::chrono::microseconds at;
  bool strict = false; // the handler was in place before the signal
  std::string str() const {
    return std::string(stop_first ? "SIGSTOP then SIGCONT" : sigabbrev_np(sig)) + " at " + std::to_string(at.count()) +
           " us";
  }
};

// How the runs of a shard ended, printed at its end so a reader sees the
// storm reach every phase.
struct tally {
  std::map<std::string, int> n;
  std::string str() const {
    std::string s;
    for (const auto &[what, count] : n)
      s += (s.empty() ? "" : ", ") + what + ": " + std::to_string(count);
    return s;
  }
};

// The end a peer may bring instead of the signal: seg2's hang-up, after the
// lines of the wait; or gate2's release, after all three lines.
struct peer {
  std::optional<status> hangup;
  bool release;
};

class storm : public lab::test {
protected:
  void SetUp() override {
    lab::test::SetUp();
    // Default actions of SIGQUIT, SIGSEGV and the like would write cores.
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    // The timers of this process wake it when asked, not up to 50 us later
    // as the kernel may otherwise choose, to gather wake-ups.
    prctl(PR_SET_TIMERSLACK, 1UL);
    const char *fixed = getenv("LAB_SEED");
    seed = fixed && *fixed ? static_cast<unsigned>(strtoul(fixed, nullptr, 10)) : std::random_device{}();
    rng.seed(seed);
  }

  unsigned seed = 0;
  std::mt19937 rng{seed};
  tally t;

  int pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }

  // When, after the start, the handlers are in place and the wait has
  // begun: the median of three runs, as one slow start says little. Each run
  // after the first sleeps through three quarters of what the fastest so far
  // took to each phase, where there is nothing to see yet, and looks only
  // from there on.
  struct phases {
    std::chrono::microseconds handlers{}, wait{};
  };

  phases phases_of(const owner &o) {
    constexpr int starts = 3;
    std::vector<std::chrono::microseconds> handlers, wait;
    auto since = [](steady::time_point t0) {
      return std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t0);
    };
    auto soonest = [](const std::vector<std::chrono::microseconds> &v) {
      return v.empty() ? std::chrono::microseconds(0) : *std::min_element(v.begin(), v.end()) * 3 / 4;
    };
    for (int i = 0; i < starts; i++) {
      auto p = lab::start({.argv = {o.name}, .stdout_to = lab::out::null});
      auto t0 = steady::now();
      auto end = t0 + lab::patience;
      pause_until(t0 + soonest(handlers));
      while (masks_of(p.pid).caught == 0 && steady::now() < end)
        std::this_thread::sleep_for(10us);
      auto in_place = since(t0);
      std::vector<std::chrono::microseconds> gaps;
      for (size_t k = 0; k < wait.size(); k++)
        gaps.push_back(wait[k] - handlers[k]);
      handlers.push_back(in_place);
      pause_until(t0 + in_place + soonest(gaps));
      while (!(lab::state(p.pid) == 'S' && lab::syscall_of(p.pid) == o.wait_call) && steady::now() < end)
        std::this_thread::sleep_for(10us);
      wait.push_back(since(t0));
      p.signal(SIGTERM);
      p.wait();
      remove_leftovers();
    }
    std::sort(handlers.begin(), handlers.end());
    std::sort(wait.begin(), wait.end());
    phases ph{handlers[starts / 2], wait[starts / 2]};
    std::cout << "[ storm ] " << o.name << ": handlers in place by " << ph.handlers.count() << " us, waiting by "
              << ph.wait.count() << " us after the start\n";
    return ph;
  }

  // A third of the shots anywhere from the start to half as long again as
  // the wait takes to begin; the rest closer around the program's own steps,
  // from the handlers to just after the wait begins, where it has a choice
  // to make.
  shot aim(const owner &o, const phases &ph) {
    shot s{};
    s.stop_first = pick(0, 5) == 0;
    s.sig = s.stop_first ? SIGCONT : o.table[static_cast<size_t>(pick(0, static_cast<int>(o.table.size()) - 1))];
    auto wait = static_cast<int>(ph.wait.count()), handlers = static_cast<int>(ph.handlers.count());
    int at = pick(0, 2) == 0 ? pick(0, wait * 3 / 2) : pick(handlers, wait + wait / 5);
    s.at = std::chrono::microseconds(at);
    return s;
  }

  // Sends the shot at its moment after t0; records whether it was sure to be caught.
  static void fire(lab::proc &p, shot &s, steady::time_point t0) {
    pause_until(t0 + s.at);
    if (s.stop_first) {
      p.signal(SIGSTOP);
      // Unless its peer has ended it already.
      ASSERT_TRUE(lab::eventually([&] { return lab::state(p.pid) == 'T' || !lab::alive(p.pid); }, prompt))
          << "SIGSTOP did not stop it";
      // Stopped, nothing it does can change what catches SIGCONT.
      s.strict = catches(p.pid, SIGCONT);
      p.signal(SIGCONT);
    } else {
      s.strict = catches(p.pid, s.sig);
      p.signal(s.sig);
    }
  }

  // How an owner that was hit by `s` ends, and what it leaves in `file`.
  void judge(const owner &o, lab::proc &p, const shot &s, const std::string &file,
             const peer &by = {std::nullopt, false}) {
    auto asleep_or_ended = [&] {
      char c = lab::state(p.pid);
      return p.ended() || c == 'T' || (c == 'S' && lab::syscall_of(p.pid) == o.wait_call);
    };
    // Perhaps the signal met the default action: ignored or stopping, it
    // leaves the program to go on into its wait as if unsignalled. Its end
    // ends the wait at once (seg2 beside it spins meanwhile).
    if (s.strict)
      p.wait(prompt);
    else
      p.eventually_reading(asleep_or_ended, prompt);
    bool passed_over = !p.ended();
    if (passed_over) {
      ASSERT_FALSE(s.strict) << o.name << " still runs " << prompt.count()
                             << " s after a caught signal: " << where(p.pid);
      ASSERT_TRUE(default_ignores(s.sig) || default_stops(s.sig)) << o.name << " neither ended nor waits";
      if (lab::state(p.pid) == 'T')
        p.signal(SIGCONT);
      ASSERT_TRUE(p.eventually_reading(asleep_or_ended, prompt)) << o.name << " does not reach its wait";
      // A signal of the table, once the handlers are in, ends it as usual.
      p.signal(SIGTERM);
    }
    status st = p.wait(prompt);
    std::string out = lab::read_file(path(file));
    int k = o.prefix(out, p.pid, by.hangup || by.release);
    ASSERT_GE(k, 0) << "not whole lines of " << o.name << "'s sequence: " << lab::show(out);
    int sig = passed_over ? SIGTERM : s.sig;
    std::string why;
    if (st == status::exit_code(128 + sig) && (passed_over ? k == o.waiting_lines : o.caught_lines.count(k) > 0))
      why = passed_over ? "before the handlers, passed over" : "caught after " + std::to_string(k) + " lines";
    else if (!passed_over && !s.strict && st == status::killed_by(sig) && k == 0)
      why = "before the handlers, default action";
    else if (by.hangup && st == *by.hangup && k == o.waiting_lines)
      why = "ended by its peer";
    else if (by.release && st == status::exit_code(0) && k == 3)
      why = "released first";
    else
      FAIL() << o.name << " ended with " << st.described() << " after " << k << " lines"
             << (passed_over ? ", its signal passed over"
                 : s.strict  ? ""
                             : ", perhaps before its handlers");
    t.n[why]++;
  }

  void TearDown() override {
    if (HasFailure())
      std::cout << "[ storm ] seed " << seed << "; rerun with LAB_SEED=" << seed << "\n";
    std::cout << "[ storm ] " << t.str() << "\n";
    lab::test::TearDown();
  }

  void solo(const owner &o) {
    auto ph = phases_of(o);
    for (int i = 0; i < runs && !HasFailure(); i++) {
      shot s = aim(o, ph);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(i) + ": " + s.str());
      auto p = lab::start({.argv = {o.name}, .stdout_to = lab::out::file});
      fire(p, s, steady::now());
      if (HasFatalFailure())
        return;
      judge(o, p, s, "out");
      EXPECT_EQ(o.object(lab::key), -1) << "left under the key";
      remove_leftovers();
    }
  }
};

class solo_storm : public storm, public ::testing::WithParamInterface<int> {};

TEST_P(solo_storm, gate1) { solo(gate1); }
TEST_P(solo_storm, seg1) { solo(seg1); }

INSTANTIATE_TEST_SUITE_P(storm, solo_storm, ::testing::Range(0, shards),
                         [](const auto &info) { return "shard" + std::to_string(info.param); });

// --- the pairs ---

// Under AddressSanitizer, LeakSanitizer stops the exiting process with
// ptrace to scan it, and a SIGCONT sent in that moment cancels the stop:
// the exit then waits for ever. Beside a peer, the owner may be on its way
// out (released, or hung up on) when the storm's SIGCONT comes, so the
// pairs run without the leak check; the solo storms and every other test
// keep it.
class pair_storm : public storm, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    if (const char *o = getenv("ASAN_OPTIONS")) {
      saved = o;
      setenv("ASAN_OPTIONS", (*saved + ":detect_leaks=0").c_str(), 1);
    }
    storm::SetUp();
  }
  void TearDown() override {
    storm::TearDown();
    if (saved)
      setenv("ASAN_OPTIONS", saved->c_str(), 1);
  }
  std::optional<std::string> saved;
};

// gate2 started at a random moment beside gate1, which is hit at another.
// gate1 ends by the signal, or released first with line 3; gate2 reads,
// lowers (or finds no set) and ends either way.
TEST_P(pair_storm, gate1_beside_gate2) {
  auto ph = phases_of(gate1);
  for (int i = 0; i < runs && !HasFailure(); i++) {
    shot s = aim(gate1, ph);
    auto peer_at = std::chrono::microseconds(pick(0, static_cast<int>(ph.wait.count())));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(i) + ": " + s.str() + ", gate2 at " +
                 std::to_string(peer_at.count()) + " us");
    auto g1 = lab::start({.argv = {"gate1"}, .stdout_to = lab::out::file, .file = "out1"});
    auto t0 = steady::now();
    lab::proc g2;
    if (peer_at < s.at) {
      pause_until(t0 + peer_at);
      g2 = lab::start({.argv = {"gate2"}, .stdout_to = lab::out::file, .file = "out2"});
    }
    fire(g1, s, t0);
    if (HasFatalFailure())
      return;
    if (g2.pid < 0)
      g2 = lab::start({.argv = {"gate2"}, .stdout_to = lab::out::file, .file = "out2"});
    judge(gate1, g1, s, "out1", {std::nullopt, true});
    EXPECT_EQ(g2.wait(prompt), status::exit_code(0)) << "gate2";
    auto out2 = lab::read_file(path("out2"));
    EXPECT_TRUE(std::regex_match(out2, std::regex("(" + expected::gate2_pattern() + "){2}")))
        << "gate2: " << lab::show(out2);
    EXPECT_EQ(lab::sem_id(), -1) << "left under the key";
    remove_leftovers();
  }
}

// seg1 and seg2 in either order, seg1 hit at a random moment. seg1 ends by
// the signal or by seg2's hang-up; seg2 lists and ends, or, when the segment
// was gone before it found it, keeps polling until a new seg1 serves it.
TEST_P(pair_storm, seg2_beside_seg1) {
  auto ph = phases_of(seg1);
  static const std::regex seg2_out(expected::seg2_first_pattern() + "(" + expected::seg_list_pattern("seg2") +
                                   "){1,2}");
  for (int i = 0; i < runs && !HasFailure(); i++) {
    shot s = aim(seg1, ph);
    bool seg2_first = pick(0, 1) == 0;
    auto gap = std::chrono::microseconds(pick(0, static_cast<int>(ph.wait.count())));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(i) + ": " + s.str() + ", seg2 " +
                 std::to_string(gap.count()) + " us " + (seg2_first ? "before" : "after"));
    lab::proc s1, s2;
    steady::time_point t0;
    if (seg2_first) {
      s2 = lab::start({.argv = {"seg2"}, .stdout_to = lab::out::file, .file = "out2"});
      pause_until(steady::now() + gap);
      s1 = lab::start({.argv = {"seg1"}, .stdout_to = lab::out::file, .file = "out1"});
      t0 = steady::now();
    } else {
      s1 = lab::start({.argv = {"seg1"}, .stdout_to = lab::out::file, .file = "out1"});
      t0 = steady::now();
      pause_until(t0 + gap);
      s2 = lab::start({.argv = {"seg2"}, .stdout_to = lab::out::file, .file = "out2"});
    }
    fire(s1, s, t0);
    if (HasFatalFailure())
      return;
    judge(seg1, s1, s, "out1", {status::exit_code(128 + SIGHUP), false});
    // While seg1's segment lives on, removed but attached, seg2 is in it or
    // on its way in (its shmat holds the segment before the mapping shows),
    // and lists it; the segment goes with seg2's exit. Once it is gone and
    // seg2 is not exiting, seg2 never finds it again and polls.
    auto first = expected::read_seg1_first(lab::read_file(path("out1")));
    int old = first ? first->shmid : -1;
    auto gone = [old] {
      shmid_ds ds{};
      return old < 0 || shmctl(old, IPC_STAT, &ds) != 0;
    };
    // seg2 runs at the lowest priority: on a busy machine it may take long,
    // so the wait counts seg2's own clock (on two busy CPUs a storm of these
    // took 30 s). Its end ends the wait at once.
    ASSERT_TRUE(s2.eventually_reading([&] { return s2.ended() || gone(); })) << "seg2 holds the segment but never ends";
    bool served = true;
    lab::proc rescue;
    if (!s2.ended() && !exiting(s2.pid)) {
      rescue = lab::start({.argv = {"seg1"}, .stdout_to = lab::out::file, .file = "out3"});
      served = false;
    }
    auto st2 = s2.wait();
    auto out2 = lab::read_file(path("out2"));
    std::smatch m;
    if (st2 == status::exit_code(0)) {
      EXPECT_TRUE(std::regex_match(out2, m, seg2_out)) << "seg2: " << lab::show(out2);
    } else {
      // Found between seg1's removal and its end: seg2's attach fails.
      EXPECT_EQ(st2, status::exit_code(1)) << "seg2";
      EXPECT_EQ(s2.err().rfind("seg2: shmat: ", 0), 0u) << lab::show(s2.err());
      EXPECT_TRUE(out2.empty()) << lab::show(out2);
    }
    if (!served) {
      auto want = st2 == status::exit_code(0) ? status::exit_code(128 + SIGHUP) : status::exit_code(128 + SIGTERM);
      if (want.code == 128 + SIGTERM && lab::wait_in_syscall(rescue.pid, SYS_rt_sigsuspend))
        rescue.signal(SIGTERM);
      EXPECT_EQ(rescue.wait(prompt), want) << "the second seg1, pid " << rescue.pid << "; seg2 " << st2.described()
                                           << ": " << lab::show(out2) << "; first seg1 pid " << s1.pid;
      t.n["seg2 served by a second seg1"]++;
    }
    EXPECT_EQ(lab::shm_id(), -1) << "left under the key";
    remove_leftovers();
  }
}

INSTANTIATE_TEST_SUITE_P(storm, pair_storm, ::testing::Range(0, 2),
                         [](const auto &info) { return "shard" + std::to_string(info.param); });

} // namespace
