// The runner's timeline held against a witness nobody in this project wrote:
// the kernel's own trace of the runner's descendants (sandbox/tracefs.h).
// Every scenario runs several times, side by side, all the runs of a round
// under one trace instance that follows the test (and so each runner it
// starts), and each run's --json log is matched, event by event, to the
// kernel's record of that run's processes:
// - writers: each call the log shows is a call the kernel saw that process
//   make, with the same result (a line is its write);
// - order: of any two events whose kernel spans do not overlap, the log
//   shows first the one the kernel shows first;
// - credits: an object change the log puts down to a call or an end follows
//   that call or that end of that process;
// - sleeps: a "(waits in X)" is a call the kernel saw sleep, every call it
//   saw sleep is told, and a "(X returns)" is a call that came back to its
//   program, closing the one "(waits in X)" before it (a wait that took a
//   child's status without sleeping has none: the kernel saw it never
//   leave the processor).
// As root with a tracefs only; elsewhere skipped with the reason. Every
// scenario, on every processor and again pinned to two. The suite runs sem,
// shm and master 6 times each and the rest twice, 42 runs a round; the
// count the runner is held to, by hand: IPCLAB_KERNEL_RUNS=30 (sem, shm and
// master 30 times, the rest a third of that: 190 runs, 4 s on fifteen
// processors, 10 to 20 s pinned to two, where fewer go side by side).
// IPCLAB_KERNEL_CPUS=N pins the first round to N processors too;
// IPCLAB_KERNEL_ONLY=shm,fifo runs those scenarios only;
// IPCLAB_KERNEL_KEEP=DIR keeps each contradicted run's log, output and
// kernel record there.

#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "json_log.h"
#include "sandbox/spawn.h"
#include "sandbox/tracefs.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;
using nlohmann::json;
using sandbox::tracefs::record;

// The calls the runner names, by the kernel's numbers.
const std::map<std::string, std::vector<long>> numbers = {
    {"write", {SYS_write}},
    {"writev", {SYS_writev}},
    {"read", {SYS_read}},
    {"open", {SYS_open, SYS_openat}},
    {"openat", {SYS_openat, SYS_open}},
    {"creat", {SYS_creat}},
    {"mknod", {SYS_mknod, SYS_mknodat}},
    {"mknodat", {SYS_mknodat, SYS_mknod}},
    {"semget", {SYS_semget}},
    {"semctl", {SYS_semctl}},
    {"semop", {SYS_semop, SYS_semtimedop}},
    {"semtimedop", {SYS_semtimedop, SYS_semop}},
    {"shmget", {SYS_shmget}},
    {"shmat", {SYS_shmat}},
    {"shmdt", {SYS_shmdt}},
    {"shmctl", {SYS_shmctl}},
    {"msgget", {SYS_msgget}},
    {"msgsnd", {SYS_msgsnd}},
    {"msgrcv", {SYS_msgrcv}},
    {"msgctl", {SYS_msgctl}},
    {"kill", {SYS_kill}},
    {"tkill", {SYS_tkill}},
    {"tgkill", {SYS_tgkill}},
    {"wait4", {SYS_wait4}},
    {"waitid", {SYS_waitid}},
    {"nanosleep", {SYS_nanosleep, SYS_clock_nanosleep}},
    {"clock_nanosleep", {SYS_clock_nanosleep, SYS_nanosleep}},
    {"pause", {SYS_pause, SYS_rt_sigsuspend}},
    {"rt_sigsuspend", {SYS_rt_sigsuspend, SYS_pause}},
    {"execve", {SYS_execve}},
    {"setpriority", {SYS_setpriority}},
    {"setpgid", {SYS_setpgid}},
    {"pipe", {SYS_pipe, SYS_pipe2}},
    {"pipe2", {SYS_pipe2, SYS_pipe}},
    {"mq_open", {SYS_mq_open}},
    {"mq_unlink", {SYS_mq_unlink}},
    {"mq_timedsend", {SYS_mq_timedsend}},
    {"mq_timedreceive", {SYS_mq_timedreceive}},
    {"mq_getsetattr", {SYS_mq_getsetattr}},
};

// Calls that wait as long as another process makes them: a sleep in one of
// them is the timeline's "(waits in ...)".
bool sleeper(long nr) {
  for (long n : {SYS_semop, SYS_semtimedop, SYS_msgsnd, SYS_msgrcv, SYS_open, SYS_openat, SYS_wait4, SYS_nanosleep,
                 SYS_clock_nanosleep, SYS_pause, SYS_rt_sigsuspend, SYS_mq_timedsend, SYS_mq_timedreceive})
    if (n == nr)
      return true;
  return false;
}

bool restarts(long ret) { return ret <= -512 && ret >= -516; } // ERESTARTSYS .. ERESTART_RESTARTBLOCK

// One system call as the kernel recorded it. `told`: the process stopped
// for its tracer right after it (the runner's seccomp filter stops only the
// calls it tells, and holds each at its return).
struct kcall {
  long nr = -1, ret = 0;
  long long enter = 0, leave = -1;
  bool told = false;
  struct sleep {
    long long off = 0, on = -1;
    char state = 'S';
  };
  std::vector<sleep> sleeps; // S or D, between its entry and its return
  bool used = false;
};

// A process as the kernel recorded it.
struct kproc {
  std::vector<kcall> calls;
  bool in_call = false;
  long long forked = -1, exec = -1, exiting = -1, last_off = -1;
  std::string file;
  std::vector<std::pair<int, long long>> taken; // signals given, in order
  std::vector<std::pair<long long, char>> offs; // every time it left the processor, and how
  std::map<pid_t, long long> children;          // when each child was made
  size_t next_taken = 0;
};

std::map<pid_t, kproc> by_process(const std::vector<record> &recs) {
  std::map<pid_t, kproc> ps;
  for (const record &r : recs) {
    kproc &p = ps[r.pid];
    switch (r.what) {
    case record::enter:
      p.calls.emplace_back();
      p.calls.back().nr = r.nr;
      p.calls.back().enter = r.us;
      p.in_call = true;
      break;
    case record::leave:
      if (p.in_call && p.calls.back().nr == r.nr) {
        p.calls.back().leave = r.us;
        p.calls.back().ret = r.ret;
      }
      p.in_call = false;
      break;
    case record::off:
      p.last_off = r.us;
      p.offs.emplace_back(r.us, r.state);
      if (p.in_call && (r.state == 'S' || r.state == 'D'))
        p.calls.back().sleeps.push_back({r.us, -1, r.state});
      else if (r.state == 't' && !p.calls.empty() && (!p.in_call || p.calls.back().nr == SYS_execve))
        p.calls.back().told = true; // its return's stop (an exec's own stop comes inside the call)
      if (r.child > 0) {
        kproc &q = ps[r.child];
        if (q.in_call && !q.calls.back().sleeps.empty() && q.calls.back().sleeps.back().on < 0)
          q.calls.back().sleeps.back().on = r.us;
      }
      break;
    case record::forked:
      p.children[r.child] = r.us;
      ps[r.child].forked = r.us;
      break;
    case record::exec:
      p.exec = r.us;
      p.file = r.file;
      break;
    case record::exiting:
      p.exiting = r.us;
      break;
    case record::taken:
      p.taken.emplace_back(r.sig, r.us);
      break;
    default:
      break;
    }
  }
  return ps;
}

struct span {
  long long from = 0, to = -1;
  bool known() const { return to >= from; }
};

// Events the runner shows as one step, in no known order: their steps.
bool one_step(long a, long b) { return a != 0 && a == b; }

// When and how a process left the processor around a call: for a message.
std::string offs_near(const kproc &p, const kcall &kc) {
  std::string s;
  for (const auto &[us, state] : p.offs)
    if (us >= kc.enter - 200 && us <= kc.leave + 200)
      s += " " + std::string(1, state) + "@" + std::to_string(us - kc.enter);
  return s;
}

std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// What the kernel's record says against one run's log: one line per
// disagreement, "" when none.
std::string disagreements(const std::vector<json> &log, std::map<pid_t, kproc> &ps) {
  std::ostringstream bad;
  std::vector<span> spans(log.size());
  std::vector<long> step(log.size()); // the step each event is shown in, 0 for one of its own
  for (size_t i = 0; i < log.size(); i++)
    step[i] = log[i].value("together", 0L);
  std::vector<int> call_of(log.size(), -1); // the kernel call each call event is
  std::map<size_t, int> note_of;            // a write's bytes told after it: that write's event
  std::map<pid_t, size_t> cursor;           // the next kernel call to look at
  std::map<pid_t, int> last_call;           // the last call event of each process
  auto kcall_of = [&](size_t i) -> kcall & {
    return ps[log[i].value("pid", 0)].calls[static_cast<size_t>(call_of[i])];
  };

  // Writers: each call event is the next call of its process the kernel
  // saw its tracer stop at, with the same result.
  for (size_t i = 0; i < log.size(); i++) {
    const json &e = log[i];
    if (e.value("kind", "") != "call")
      continue;
    pid_t pid = e.value("pid", 0);
    std::string name = e.value("call", "");
    kproc &p = ps[pid];
    if (name == "signal") // the delivery as strace shows it: its signal_taken is matched
      continue;
    if (name == "repeated") {
      // The same failing call, again and again: the kernel's calls like the last one shown.
      auto lc = last_call.find(pid);
      if (lc == last_call.end() || call_of[static_cast<size_t>(lc->second)] < 0)
        continue;
      const kcall &like = kcall_of(static_cast<size_t>(lc->second));
      size_t &c = cursor[pid];
      span s{-1, -1};
      int left = e.value("count", 0);
      while (c < p.calls.size() && left > 0) {
        const kcall &kc = p.calls[c++];
        if (!kc.told)
          continue;
        if (kc.nr != like.nr || kc.ret != like.ret) {
          bad << "writer: pid " << pid << "'s repeated call is not the kernel's: " << e.value("text", "") << "\n";
          break;
        }
        s.from = s.from < 0 ? kc.enter : s.from;
        s.to = kc.leave;
        left--;
      }
      spans[i] = s;
      continue;
    }
    auto nrs = numbers.find(name);
    if (nrs == numbers.end()) {
      bad << "a call the test does not know: " << e.dump() << "\n";
      continue;
    }
    long ret = e.value("result", 0L);
    size_t &c = cursor[pid];
    size_t k = c;
    auto matches = [&](const kcall &kc) {
      bool nr = std::find(nrs->second.begin(), nrs->second.end(), kc.nr) != nrs->second.end();
      return nr && (kc.nr == SYS_execve || kc.ret == ret) && (kc.told || kc.nr == SYS_execve);
    };
    while (k < p.calls.size() && !matches(p.calls[k]))
      k++;
    // A write's bytes to a descriptor that is no terminal, told as a call of
    // its own after the write: the write's.
    auto lc = last_call.find(pid);
    if (k == p.calls.size() && (name == "write" || name == "writev") && lc != last_call.end() &&
        call_of[static_cast<size_t>(lc->second)] >= 0 &&
        log[static_cast<size_t>(lc->second)].value("call", "") == name) {
      spans[i] = spans[static_cast<size_t>(lc->second)];
      note_of[i] = lc->second;
      continue;
    }
    if (k == p.calls.size()) {
      bad << "writer: the kernel saw pid " << pid << " make no such call: " << e.value("text", "") << "\n";
      continue;
    }
    c = k + 1;
    call_of[i] = static_cast<int>(k);
    last_call[pid] = static_cast<int>(i);
    kcall &kc = p.calls[k];
    kc.used = true;
    spans[i] = {kc.enter, kc.leave};
  }

  // The events around the calls: a wait and its end are the next call's, a
  // line and a signal sent the last call's.
  auto next_call = [&](size_t i, pid_t pid) -> int {
    for (size_t j = i + 1; j < log.size(); j++) {
      if (log[j].value("pid", 0) != pid)
        continue;
      std::string kind = log[j].value("kind", "");
      if (kind == "ended")
        return -1;
      if (kind == "call" && log[j].value("call", "") != "repeated")
        return static_cast<int>(j);
    }
    return -1;
  };
  auto prev_call = [&](size_t i, pid_t pid) -> int {
    for (size_t j = i; j-- > 0;)
      if (log[j].value("pid", 0) == pid && log[j].value("kind", "") == "call" && log[j].value("call", "") != "repeated")
        return note_of.count(j) ? note_of[j] : static_cast<int>(j);
    return -1;
  };
  // Event i is call event j's doing (its line, its signal, its object
  // change): j's span, and shown with j, in j's step, as unordered as j
  // among the step's others.
  auto take_call = [&](size_t i, int j) {
    spans[i] = spans[static_cast<size_t>(j)];
    if (step[i] == 0)
      step[i] = step[static_cast<size_t>(j)];
  };
  std::map<int, bool> waited;      // call events a "(waits in ...)" or a return told as slept
  std::map<pid_t, bool> open_wait; // a "(waits in ...)" not yet closed
  for (size_t i = 0; i < log.size(); i++) {
    const json &e = log[i];
    std::string kind = e.value("kind", "");
    pid_t pid = e.value("pid", 0);
    kproc &p = ps[pid];
    if (kind == "waits_in" || kind == "wait_ends") {
      int j = next_call(i, pid);
      if (j < 0 || call_of[static_cast<size_t>(j)] < 0) {
        // Its process ended in the call: the kernel's last call of it.
        if (kind == "wait_ends")
          bad << "sleeps: pid " << pid << "'s " << e.value("call", "")
              << " told as returning; the process ended in it\n";
        continue;
      }
      kcall &kc = kcall_of(static_cast<size_t>(j));
      // A wait that took a child's status without a sleep: its return is the call's.
      bool told_asleep = kind == "waits_in" || open_wait[pid];
      open_wait[pid] = kind == "waits_in";
      if (!told_asleep) {
        // No "(waits in X)" before it: only a wait that took a child's
        // status without sleeping (the kernel saw no sleep: see below).
        if (e.value("reaped", 0) <= 0)
          bad << "sleeps: pid " << pid << "'s \"(" << e.value("call", "") << " returns)\" closes no wait\n";
        spans[i] = spans[static_cast<size_t>(j)];
        continue;
      }
      waited[j] = true;
      if (kc.sleeps.empty()) {
        bad << "sleeps: pid " << pid << "'s " << e.value("call", "")
            << " told as a wait; the kernel saw it never sleep (" << kind << ", kernel call " << kc.nr << " "
            << kc.enter << "-" << kc.leave << " us = " << kc.ret << "; off the processor:" << offs_near(p, kc) << ")\n";
        continue;
      }
      if (kind == "waits_in") {
        spans[i] = {kc.enter, kc.sleeps.front().off};
      } else {
        if (restarts(kc.ret)) {
          // Cut short by a signal: back in its program only if the process lives on past it.
          auto &calls = p.calls;
          size_t at = static_cast<size_t>(&kc - calls.data());
          if (at + 1 == calls.size() && p.exiting >= 0)
            bad << "sleeps: pid " << pid << "'s " << e.value("call", "")
                << " told as returning; a signal ended the process in it\n";
        }
        long long on = kc.sleeps.back().on;
        spans[i] = {on >= 0 ? on : kc.enter, kc.leave};
        spans[static_cast<size_t>(j)] = spans[i];
      }
    } else if (kind == "line" || kind == "signal_sent") {
      int j = prev_call(i, pid);
      if (pid != 0 && j >= 0 && call_of[static_cast<size_t>(j)] >= 0)
        take_call(i, j);
      else if (kind == "line")
        bad << "writer: pid " << pid << "'s line comes from no call the kernel saw: " << e.value("text", "") << "\n";
    } else if (kind == "forked") {
      pid_t child = e.value("child", 0);
      auto it = p.children.find(child);
      if (it == p.children.end())
        bad << "writer: the kernel saw pid " << pid << " make no child " << child << "\n";
      else
        spans[i] = {it->second, it->second};
    } else if (kind == "started") {
      if (p.forked >= 0)
        spans[i] = {p.forked, p.forked};
    } else if (kind == "execed") {
      if (p.exec < 0)
        bad << "names: the kernel saw pid " << pid << " exec nothing\n";
      else if (base(p.file) != base(e.value("program", "")))
        bad << "names: pid " << pid << " runs " << p.file << " by the kernel, " << e.value("program", "")
            << " by the log\n";
      else
        spans[i] = {p.exec, p.exec};
    } else if (kind == "ended") {
      if (p.exiting >= 0)
        spans[i] = {p.exiting, std::max(p.exiting, p.last_off)};
    } else if (kind == "signal_taken") {
      int sig = e.value("signal", 0);
      while (p.next_taken < p.taken.size() && p.taken[p.next_taken].first != sig)
        p.next_taken++;
      if (p.next_taken < p.taken.size()) {
        long long t = p.taken[p.next_taken++].second;
        spans[i] = {t, t};
      }
    } else if (kind == "object_change" && e.contains("cause")) {
      const json &cause = e["cause"];
      std::string why = cause.value("kind", "");
      pid_t by = cause.value("pid", 0);
      if (why == "call") {
        int j = prev_call(i, by);
        if (j < 0 || call_of[static_cast<size_t>(j)] < 0)
          bad << "credits: " << e.value("words", "") << ": the kernel saw pid " << by << " make no call before it\n";
        else
          take_call(i, j);
      } else if (why == "undo" || why == "exit") {
        kproc &q = ps[by];
        if (q.exiting < 0)
          bad << "credits: " << e.value("words", "") << ": the kernel saw pid " << by << " not end\n";
        else
          spans[i] = {q.exiting, std::max(q.exiting, q.last_off)};
      }
    }
  }

  // Every sleep in a waiting call is told.
  for (size_t i = 0; i < log.size(); i++)
    if (call_of[i] >= 0 && !waited[static_cast<int>(i)]) {
      const kcall &kc = kcall_of(i);
      bool slept =
          std::any_of(kc.sleeps.begin(), kc.sleeps.end(), [](const kcall::sleep &s) { return s.state == 'S'; });
      if (sleeper(kc.nr) && slept)
        bad << "sleeps: the kernel saw pid " << log[i].value("pid", 0) << " sleep in " << log[i].value("text", "")
            << ", told as no wait\n";
    }

  // Order: an event the kernel ends before another begins comes first.
  auto who = [&](size_t i) {
    return log[i].value("label", "") + " " + log[i].value("kind", "") + " " +
           log[i].value("text", log[i].value("call", ""));
  };
  int shown = 0;
  for (size_t i = 0; i < log.size(); i++)
    for (size_t j = i + 1; j < log.size() && shown < 5; j++)
      if (spans[i].known() && spans[j].known() && spans[j].to < spans[i].from && !one_step(step[i], step[j])) {
        bad << "order: \"" << who(i) << "\" (kernel " << spans[i].from << "-" << spans[i].to << " us) comes before \""
            << who(j) << "\", which the kernel ended " << spans[i].from - spans[j].to << " us before it began\n";
        shown++;
      }
  return bad.str();
}

int from_env(const char *name, int fallback) {
  const char *v = getenv(name);
  long n = v ? strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<int>(n) : fallback;
}

// The scenario files of tools/own/ that run on their own programs and end
// by themselves (the deadline's and the failed start's files end otherwise
// on purpose).
const char *const own_files[] = {"pingpong.scn", "twothreads.scn", "counter.scn", "mqpair.scn", "fifo.scn"};
const char *const own_programs[] = {"pingpong", "twothreads", "counter", "mqpair"};

bool is_file(const std::string &name) { return name.size() > 4 && name.substr(name.size() - 4) == ".scn"; }

struct scenario_kernel : scenario {
  std::string own; // where the files of tools/own/ and their programs were copied

  // The directory of the files and their programs, made at the first need
  // ("" where it could not be).
  std::string own_dir() {
    if (!own.empty())
      return own;
    std::string dir = path("own");
    if (mkdir(dir.c_str(), 0755) != 0)
      return "";
    for (const char *p : own_programs)
      lab::write_file(dir + "/" + p, lab::read_file(std::string(LAB_OWN_BIN) + "/" + p), 0755);
    for (const char *f : own_files)
      lab::write_file(dir + "/" + f, lab::read_file(std::string(LAB_SOURCE_DIR) + "/tools/own/" + f));
    if (chown(dir.c_str(), lab::user(), lab::user()) != 0)
      return "";
    own = dir;
    return own;
  }

  // A directory of its own for run `n` of a file, linked to the copies
  // (two runs of one file side by side would meet in what it makes, such
  // as fifo.scn's p1): "" where it could not be made.
  std::string own_dir(int n) {
    std::string from = own_dir(), dir = path("own-" + std::to_string(n));
    if (from.empty() || mkdir(dir.c_str(), 0755) != 0)
      return "";
    std::vector<std::string> all(std::begin(own_programs), std::end(own_programs));
    all.insert(all.end(), std::begin(own_files), std::end(own_files));
    for (const std::string &f : all) {
      std::string old = from, made = dir;
      old += "/" + f;
      made += "/" + f;
      if (link(old.c_str(), made.c_str()) != 0)
        return "";
    }
    return chown(dir.c_str(), lab::user(), lab::user()) == 0 ? dir : "";
  }

  // One run of the runner, under the trace instance all the runs share.
  struct run {
    std::string name, log, out;
    pid_t pid = -1;
    int pidfd = -1; // readable once the runner has ended
    int go = -1;    // closed, the runner goes
    int status = -1;
    std::string failed;
    std::vector<record> recs; // the kernel's record of its processes
    std::string trace;        // the same as text, for IPCLAB_KERNEL_KEEP
  };

  // The kernel's record, of every run together: it follows the test, so
  // that each runner is followed from its fork on. (Each change to what an
  // instance follows or filters waits for a grace period of the kernel's:
  // one a run held each run up by about a second.)
  struct witness {
    sandbox::tracefs::instance in;
    std::vector<record> recs;
    std::vector<std::string> lines; // each event's text, kept for IPCLAB_KERNEL_KEEP only
    std::string failed;

    bool make(std::string &why) {
      static int made = 0;
      return sandbox::tracefs::make(in, "ipclab-" + std::to_string(getpid()) + "-" + std::to_string(made++), why) &&
             calls({}, why) && sandbox::tracefs::follow(in, getpid(), why);
    }

    // Reads what the kernel has recorded so far (a full buffer would lose events).
    void drain() {
      std::string why;
      if (failed.empty() && !sandbox::tracefs::drain(in, recs, why, getenv("IPCLAB_KERNEL_KEEP") ? &lines : nullptr))
        failed = why;
    }

    // The system calls recorded: none of the test's (nor of its child
    // before it is a runner) or of the `runners`' own (their forks and
    // their scheduling are kept), no sigaction (each process started resets
    // every disposition: half the record, none of them told), and none of
    // the copier's reads and writes (twenty thousand a run, none told; the
    // copier known by its name).
    bool calls(const std::vector<pid_t> &runners, std::string &why) {
      std::string test = lab::read_file("/proc/self/comm");
      if (size_t nl = test.find('\n'); nl != std::string::npos)
        test.resize(nl);
      std::string f = "comm != \"" + test + "\" && id != " + std::to_string(SYS_rt_sigaction) +
                      " && (comm != \"forkcopy\" || (id != " + std::to_string(SYS_read) +
                      " && id != " + std::to_string(SYS_write) + "))";
      for (pid_t p : runners)
        f += " && common_pid != " + std::to_string(p);
      return sandbox::tracefs::calls(in, f, why);
    }
  };

  // Makes `r`'s runner, followed as the test's child: it waits on a pipe
  // until `r.go` is closed.
  void make_run(run &r, int n, int cpus) {
    r.log = path(r.name + "-" + std::to_string(n) + ".jsonl");
    r.out = path(r.name + "-" + std::to_string(n) + ".out");
    std::string own_n = is_file(r.name) ? own_dir(n) : "";
    if (is_file(r.name) && own_n.empty()) {
      r.failed = "the programs of tools/own/ could not be put in place";
      return;
    }
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    sandbox::spawn_options o;
    o.uid = lab::user();
    o.stdout_to = sandbox::sink::file;
    o.stdout_file = r.out;
    o.stderr_to = sandbox::sink::same_as_stdout;
    o.keep_fds = {go[0]};
    std::string runner = path(".bin/scenario");
    // A file of tools/own/ runs from the directory it was copied to, beside its programs.
    std::string what = is_file(r.name) ? own_n + "/" + r.name : r.name;
    std::vector<std::string> args = {runner, "--plain", "--trace", "--json", r.log, what};
    sandbox::child c = sandbox::spawn_call(o, [&] {
      char b;
      if (read(go[0], &b, 1) != 0)
        return 120;
      if (cpus > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < cpus; i++)
          CPU_SET(i, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      std::vector<char *> argv;
      argv.reserve(args.size() + 1);
      for (auto &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      return 127;
    });
    close(go[0]);
    if (!c.ok()) {
      close(go[1]);
      r.failed = c.why();
      return;
    }
    r.pid = c.pid;
    r.pidfd = sandbox::open_pidfd(r.pid);
    r.go = go[1];
  }

  // Runs every scenario `runs` times, all side by side, and says what the
  // kernel contradicts: per scenario, the runs contradicted and the first
  // disagreements.
  void hold_against_kernel(const std::vector<std::pair<std::string, int>> &plan, int cpus) {
    std::string why = sandbox::tracefs::unavailable();
    if (!why.empty())
      GTEST_SKIP() << why;
    // Side by side, every run needs key 75 of its own.
    if (!lab::runner_namespace())
      GTEST_SKIP() << "the runner can make no namespace of its own here, and the runs side by side would share key 75";
    std::vector<run> runs;
    for (const auto &[name, count] : plan)
      for (int i = 0; i < count; i++)
        runs.emplace_back().name = name;
    witness w;
    if (!w.make(why)) {
      sandbox::tracefs::finish(w.in);
      FAIL() << why;
    }
    // At most `window` at once, the next started as soon as one ends, the
    // longest first: two a processor, as the runs once went when each
    // waited for an instance of its own (with twelve on two processors, a
    // call preempted on its way to sleep was now and then told as a wait),
    // and at most twelve. The runners are made `window` at a time, ahead,
    // and the filter then changed once for all of them; an ended runner
    // stays unreaped (its pid taken) until the filter no longer names it.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const run &a, const run &b) { return (a.name == "runpair") > (b.name == "runpair"); });
    cpu_set_t mine;
    int processors = cpus > 0 ? cpus : sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 2;
    const size_t window = std::min<size_t>(12, 2 * static_cast<size_t>(processors));
    std::vector<size_t> ready, going, ended;
    auto reap = [&] {
      for (size_t i : ended) {
        waitpid(runs[i].pid, &runs[i].status, 0);
        close(runs[i].pidfd);
      }
      ended.clear();
    };
    for (size_t next = 0; next < runs.size() || !ready.empty() || !going.empty();) {
      if (ready.empty() && next < runs.size()) {
        for (; ready.size() < window && next < runs.size(); next++) {
          make_run(runs[next], static_cast<int>(next), cpus);
          ready.push_back(next);
        }
        std::vector<pid_t> quiet;
        for (const auto *list : {&ready, &going})
          for (size_t i : *list)
            if (runs[i].pid > 0)
              quiet.push_back(runs[i].pid);
        if (!w.calls(quiet, why) && w.failed.empty())
          w.failed = why;
        reap();
      }
      for (; going.size() < window && !ready.empty(); ready.erase(ready.begin())) {
        close(runs[ready.front()].go); // the runner goes
        going.push_back(ready.front());
      }
      // A named duration: cppcheck 2.10 cannot parse a literal such as 120s.
      const std::chrono::milliseconds one_run{120000};
      auto end = wait_one(runs, going, one_run);
      if (runs[*end].pid > 0)
        ended.push_back(*end);
      going.erase(end);
      w.drain();
    }
    if (w.failed.empty() &&
        !sandbox::tracefs::take(w.in, w.recs, why, getenv("IPCLAB_KERNEL_KEEP") ? &w.lines : nullptr))
      w.failed = why;
    sandbox::tracefs::finish(w.in);
    reap();
    share_out(w, runs);
    report(runs, cpus);
  }

  // The first of `going` to end (a runner that never started has), waiting
  // at most `d` for one; none ended in that time: the first, killed.
  static std::vector<size_t>::iterator wait_one(std::vector<run> &runs, std::vector<size_t> &going,
                                                std::chrono::milliseconds d) {
    std::vector<pollfd> fds;
    for (size_t i : going) {
      if (runs[i].pid <= 0 || runs[i].pidfd < 0)
        return std::find(going.begin(), going.end(), i);
      fds.push_back({runs[i].pidfd, POLLIN, 0});
    }
    int n;
    while ((n = poll(fds.data(), fds.size(), static_cast<int>(d.count()))) < 0 && errno == EINTR) {
    }
    for (size_t k = 0; n > 0 && k < fds.size(); k++)
      if (fds[k].revents != 0)
        return going.begin() + static_cast<long>(k);
    // None ended in a whole run's time: the first started did not end.
    run &r = runs[going.front()];
    if (r.pid > 0)
      kill(r.pid, SIGKILL);
    r.failed = "the runner did not end";
    return going.begin();
  }

  // Each run's part of the record: the events of its runner, from the
  // test's fork of it on, and of every process made in its tree (a pid
  // freed by one run and taken by another changes hands at its fork). A
  // switch from one process to another is both processes'.
  static void share_out(witness &w, std::vector<run> &runs) {
    std::vector<size_t> order(w.recs.size());
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    // Each read is in time order; two reads may cross by a few microseconds.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return w.recs[a].us < w.recs[b].us; });
    std::map<pid_t, std::vector<size_t>> forks; // each pid's runs, in the order the test made them
    for (size_t i = runs.size(); i-- > 0;)
      if (runs[i].pid > 0)
        forks[runs[i].pid].push_back(i);
    std::map<pid_t, size_t> owner;
    auto give = [&](size_t rec, pid_t pid, size_t other = SIZE_MAX) {
      auto o = owner.find(pid);
      if (o == owner.end() || o->second == other)
        return SIZE_MAX;
      runs[o->second].recs.push_back(w.recs[rec]);
      if (!w.lines.empty())
        runs[o->second].trace += w.lines[rec] + "\n";
      return o->second;
    };
    for (size_t i : order) {
      const record &r = w.recs[i];
      if (r.what == record::forked && r.pid == getpid()) {
        auto f = forks.find(r.child);
        if (f != forks.end() && !f->second.empty()) {
          owner[r.child] = f->second.back();
          f->second.pop_back();
        }
        continue;
      }
      size_t got = give(i, r.pid);
      if (r.what == record::forked && got != SIZE_MAX)
        owner[r.child] = got;
      if (r.what != record::off)
        continue;
      if (r.child > 0)
        give(i, r.child, got);
      if (r.state == 'Z' || r.state == 'X') // its last: the pid is free for anyone
        owner.erase(r.pid);
    }
    for (run &r : runs)
      if (r.failed.empty() && !w.failed.empty())
        r.failed = w.failed;
  }

  // A contradicted run's log, output, kernel record and disagreements, kept
  // in IPCLAB_KERNEL_KEEP's directory (where one is named) to be read after.
  static void keep(const run &r, const std::string &bad) {
    const char *dir = getenv("IPCLAB_KERNEL_KEEP");
    if (!dir)
      return;
    std::string stem = std::string(dir) + "/" + base(r.log).substr(0, base(r.log).rfind('.'));
    lab::write_file(stem + ".jsonl", lab::read_file(r.log));
    lab::write_file(stem + ".out", lab::read_file(r.out));
    lab::write_file(stem + ".trace", r.trace);
    lab::write_file(stem + ".bad", bad);
  }

  static void report(std::vector<run> &runs, int cpus) {
    std::map<std::string, std::pair<int, int>> tally; // contradicted, of
    std::map<std::string, std::string> first;
    for (run &r : runs) {
      const std::vector<record> &recs = r.recs;
      std::string bad = r.failed;
      if (bad.empty() && !(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0))
        bad = "the runner ended with status " + std::to_string(r.status);
      if (bad.empty()) {
        auto ps = by_process(recs);
        auto log = read_json_log(r.log);
        bad = log.empty() ? "no --json log" : disagreements(log, ps);
      }
      auto &t = tally[r.name];
      t.second++;
      if (!bad.empty()) {
        keep(r, bad);
        t.first++;
        if (first[r.name].empty())
          first[r.name] = bad + lab::read_file(r.out);
      }
    }
    for (const auto &[name, t] : tally) {
      EXPECT_EQ(t.first, 0) << name << ": " << t.first << " of " << t.second
                            << " runs the kernel contradicts; the first:\n"
                            << first[name];
      std::string on = cpus == 2 ? " (two CPUs)" : cpus > 0 ? " (" + std::to_string(cpus) + " CPUs)" : "";
      printf("%s: %d of %d runs contradicted%s\n", name.c_str(), t.first, t.second, on.c_str());
    }
  }

  static std::vector<std::pair<std::string, int>> plan(int runs) {
    std::vector<std::pair<std::string, int>> p;
    const char *only = getenv("IPCLAB_KERNEL_ONLY");
    std::vector<std::string> all(std::begin(names), std::end(names));
    all.insert(all.end(), std::begin(own_files), std::end(own_files));
    for (const std::string &name : all) {
      if (only && (std::string(",") + only + ",").find("," + name + ",") == std::string::npos)
        continue;
      bool long_one = name == "sem" || name == "shm" || name == "master";
      p.emplace_back(name, long_one ? runs : std::max(1, runs / 3));
    }
    return p;
  }
};

TEST_F(scenario_kernel, every_scenario_as_the_kernel_saw_it) {
  hold_against_kernel(plan(from_env("IPCLAB_KERNEL_RUNS", 6)), from_env("IPCLAB_KERNEL_CPUS", 0));
}

// Two processors: the tracer and the traced take turns, and a wake-up waits
// for one to come free.
TEST_F(scenario_kernel, every_scenario_pinned_to_two_processors) {
  hold_against_kernel(plan(from_env("IPCLAB_KERNEL_RUNS", 6)), 2);
}

} // namespace
