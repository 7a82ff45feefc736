// The exact event source. See tracer.h for what it promises; this file is
// how: the stops, and the order in which they are let go.

#include "tracer.h"

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/procfs.h"
#include "sandbox/status.h"
#include "tracer_calls.h"
#include "tracer_internal.h"
#include "tracer_objects.h"

namespace tracer {

namespace {

void drain_signals(int fd) {
  struct signalfd_siginfo si;
  while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    continue;
}

void resume(pid_t pid, int sig = 0) { ptrace_call(PTRACE_CONT, pid, 0, static_cast<unsigned long>(sig)); }

// A /proc file of a tracee, kept open from its first read to its end and
// read again from its start: each read makes the file afresh, and a ping-pong
// of two programs reads these at every call, where a path walk and an open
// cost as much as the read.
std::string proc_read(int &fd, pid_t pid, const char *name) {
  if (fd < 0)
    fd = ::open(sandbox::proc_path(pid, name).c_str(), O_RDONLY | O_CLOEXEC);
  char buf[8192];
  ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf, 0) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long switches_in(const std::string &status) {
  static const char field[] = "\nvoluntary_ctxt_switches:";
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + sizeof field - 1, nullptr, 10);
}

long voluntary_switches(tracee &t) { return switches_in(proc_read(t.status_fd, t.pid, "status")); }

// The times the scheduler has given it a processor: /proc/PID/schedstat's
// third figure; -1 where the kernel keeps none.
long runs_of(tracee &t) {
  std::string st = proc_read(t.schedstat_fd, t.pid, "schedstat");
  size_t last = st.find_last_of(' ');
  return last == std::string::npos ? -1 : strtol(st.c_str() + last + 1, nullptr, 10);
}

// Whether it is off the processor in its call (1) or on it (0):
// /proc/PID/syscall waits until the process is neither running nor ready
// to, and says "running" where it runs on (or its state changed
// meanwhile). -1 where the file cannot be read: its state and switches
// alone say it, as they did before.
int off_processor(tracee &t) {
  std::string sc = proc_read(t.syscall_fd, t.pid, "syscall");
  if (sc.empty())
    return -1;
  return sc.compare(0, 7, "running") != 0 ? 1 : 0;
}

// Its voluntary switches at a stop it is sure to have entered (a ptrace
// request has waited for that): from its last stop's where its runs tell
// them, or at the return of a call seen asleep from its entry's, else read.
// Kept for the next stop, and the status read kept for the signals pending
// at a return (see dies_at_return).
long switches_at_stop(session &s, tracee &t, bool at_return = false) {
  long runs = runs_of(t);
  long known = order::switches_at_stop(t.last_switches, t.last_runs, runs);
  if (known < 0 && at_return && t.ord.asleep)
    known = order::switches_after_sleep(t.ord.switches_at_entry, t.ord.runs_at_entry, runs);
  if (known < 0) {
    t.status_at_stop = proc_read(t.status_fd, t.pid, "status");
    t.status_mark = s.lets;
    known = switches_in(t.status_at_stop);
  }
  t.last_switches = known;
  t.last_runs = runs;
  return known;
}

// The state letter of /proc/PID/stat, after the name in parentheses; 0 when
// it has gone.
char state_now(tracee &t) {
  std::string stat = proc_read(t.stat_fd, t.pid, "stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Its /proc files closed, once it has been reaped.
void forget_files(tracee &t) {
  for (int *fd : {&t.status_fd, &t.stat_fd, &t.schedstat_fd, &t.syscall_fd})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

event about(pid_t pid, event::kind what) {
  event e;
  e.what = what;
  e.pid = pid;
  return e;
}

// A run of failing calls ends: how many more times it failed.
void flush_repeats(session &s, tracee &t) {
  tell_repeats(s, t);
  t.repeat_text.clear();
}

// A mask of /proc's status, as read into `status`; 0 when it is not there.
unsigned long long mask_of(const std::string &status, const char *name) {
  std::string field = std::string("\n") + name + ":";
  size_t at = status.find(field);
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + field.size(), nullptr, 16);
}

// Whether a signal is queued for it, for the thread or for its process
// (PTRACE_PEEKSIGINFO): -1 where that cannot be asked.
int signal_queued(pid_t pid) {
  siginfo_t si;
  for (unsigned flags : {0u, static_cast<unsigned>(PTRACE_PEEKSIGINFO_SHARED)}) {
    struct __ptrace_peeksiginfo_args a = {0, flags, 1};
    long n =
        ptrace_call(PTRACE_PEEKSIGINFO, pid, reinterpret_cast<unsigned long>(&a), reinterpret_cast<unsigned long>(&si));
    if (n != 0)
      return n > 0 ? 1 : -1;
  }
  return 0;
}

// At a return: whether a signal pending now ends the process before its
// program runs again (the kill that cut a sleep short). Read only where the
// order policy's answer depends on it. The status read at the stop serves
// where nothing was let go since, nor has the runner had its turn (a call
// let go, or the runner, may have sent a signal since). Else none queued
// (two ptrace requests, a tenth of a read of its status) is none pending: a
// signal sent is queued with its details (a SIGKILL is not, but it ends the
// stop, and the request fails); one queued is judged from its status.
bool dies_at_return(const session &s, tracee &t) {
  if (!order::needs_dies(t.ord))
    return false;
  if (t.status_mark != s.lets && signal_queued(t.pid) == 0)
    return false;
  std::string st = t.status_mark == s.lets ? t.status_at_stop : proc_read(t.status_fd, t.pid, "status");
  return order::dies_of(mask_of(st, "SigPnd") | mask_of(st, "ShdPnd"), mask_of(st, "SigBlk"), mask_of(st, "SigIgn"),
                        mask_of(st, "SigCgt"));
}

// "(waits in semop)": the order policy says when.
void record_waits(session &s, tracee &t) {
  flush_repeats(s, t);
  event e = about(t.pid, event::waits);
  const char *name = sandbox::call_name(t.nr);
  const call_info *c = info_of(t.nr);
  e.call = name ? name : c ? c->name : "";
  record(s, e);
}

tracee &tracee_of(session &s, pid_t pid) {
  auto it = s.tracees.find(pid);
  if (it == s.tracees.end()) {
    tracee t;
    t.pid = pid;
    it = s.tracees.emplace(pid, t).first;
  }
  return it->second;
}

bool read_entry(session &s, tracee &t) {
  const std::vector<std::string> &directories = s.directories;
  if (t.entry_read)
    return true;
  struct __ptrace_syscall_info info {};
  if (ptrace_call(PTRACE_GET_SYSCALL_INFO, t.pid, sizeof info, reinterpret_cast<unsigned long>(&info)) <= 0)
    return false;
  // The stop has been entered: the context switch into it is counted.
  t.ord.switches_at_entry = t.ord.switches = switches_at_stop(s, t);
  t.ord.runs_at_entry = t.last_runs;
  t.nr = static_cast<long>(info.seccomp.nr);
  std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), t.args);
  read_arguments(t.pid, t);
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "";
  // The loader's and the C library's own opens (libraries, locales): an
  // absolute path outside the directories watched. Let go at once,
  // unrecorded.
  bool absolute = !t.path.empty() && t.path[0] == '/';
  bool watched = std::any_of(directories.begin(), directories.end(), [&](const std::string &d) {
    return t.path.compare(0, d.size(), d) == 0 && (t.path.size() == d.size() || t.path[d.size()] == '/');
  });
  t.ord.lets_go = (name == "open" || name == "openat" || name == "creat") && absolute && !watched;
  t.ord.can_sleep = c && c->can_sleep;
  if (name == "write" || name == "writev")
    t.target = link_target(sandbox::proc_path(t.pid, "fd/" + std::to_string(static_cast<int>(t.args[0]))));
  t.entry_read = true;
  return true;
}

bool read_exit(session &s, tracee &t) {
  if (t.exit_read)
    return true;
  struct __ptrace_syscall_info info {};
  if (ptrace_call(PTRACE_GET_SYSCALL_INFO, t.pid, sizeof info, reinterpret_cast<unsigned long>(&info)) <= 0)
    return false;
  t.result = static_cast<long>(info.exit.rval);
  long now = switches_at_stop(s, t, true);
  if (!t.ord.asleep && order::slept_by_return(t.ord.switches_at_entry, now))
    t.ord.asleep = true;
  t.exit_read = true;
  return true;
}

// The rule that holds t at `call` now (before it runs, or after its
// return), taken off the list; false when none does.
bool meets_rule(session &s, const tracee &t, bool before) {
  const call_info *c = info_of(t.nr);
  const char *named = sandbox::call_name(t.nr);
  std::string call = named ? named : c ? c->name : "";
  auto it = std::find_if(s.rules.begin(), s.rules.end(), [&](const hold_rule &r) {
    return r.before == before && r.call == call && (r.pid == 0 || r.pid == t.pid) &&
           (r.program.empty() || r.program == t.program);
  });
  if (it == s.rules.end())
    return false;
  s.rules.erase(it);
  s.kept[t.pid] = !before;
  s.kept_at[t.pid] = clock_now();
  return true;
}

// When a relative sleep (or a semop's timeout) the process enters now ends,
// at the earliest; 0 for any other call.
double wakes_at(const tracee &t) {
  unsigned long long req = 0;
  if (t.nr == SYS_nanosleep)
    req = t.args[0];
  else if (t.nr == SYS_clock_nanosleep && (t.args[1] & TIMER_ABSTIME) == 0)
    req = t.args[2];
  else if (t.nr == SYS_semtimedop)
    req = t.args[3];
  if (req == 0)
    return 0;
  std::string b = peek(t.pid, req, sizeof(struct timespec));
  if (b.size() != sizeof(struct timespec))
    return 0;
  struct timespec ts;
  memcpy(&ts, b.data(), sizeof ts);
  return clock_now() + static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void handle_entry(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  read_entry(s, t);
  t.exit_read = false;
  if (t.ord.lets_go) {
    t.entry_read = false;
    resume(h.pid);
    return;
  }
  // The calls asleep now are watched until this one is seen begun: one that
  // wakes before may return before it (see order::watch).
  std::map<pid_t, order::process_state> asleep;
  for (auto &[pid, q] : s.tracees)
    if (pid != h.pid && q.ord.in_call && q.ord.asleep && !q.ord.exiting)
      asleep[pid] = q.ord;
  order::let_go(t.ord, h.pid, asleep);
  look_before_call(t);
  t.ord.wakes = wakes_at(t);
  t.ord.released = ++s.seq;
  s.lets++;
  ptrace_call(PTRACE_SYSCALL, h.pid, 0, 0);
}

void told_call(session &s, tracee &t, const std::string &text, long result, bool woke) {
  bool failed = result < 0 && result >= -4095;
  if (failed && text == t.repeat_text && !woke) {
    if (t.repeats++ == 0)
      t.repeat_since = s.last_t;
    return;
  }
  flush_repeats(s, t);
  event e = about(t.pid, event::returned);
  const call_info *c = info_of(t.nr);
  e.call = c ? c->name : "";
  e.text = text;
  e.result = result;
  e.woke = woke;
  e.target = t.path;
  if (e.call == "kill" || e.call == "tkill") {
    e.peer = static_cast<pid_t>(t.args[0]);
    e.signal = static_cast<int>(t.args[1]);
  }
  record(s, e);
  if (failed)
    t.repeat_text = text;
}

void handle_exit(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  read_exit(s, t);
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "";
  t.ord.dies = dies_at_return(s, t);
  order::at_return r = order::returned(t.ord);
  if (r.tell_waits)
    record_waits(s, t);
  told_call(s, t, call_text(h.pid, t, t.result), t.result, r.woke);
  // Standard output's and error's writes are output, its source telling a
  // terminal's lines from a redirected descriptor's bytes; a write to another
  // descriptor (a person's pipe, traced with every descriptor) is a call alone.
  auto fd = static_cast<int>(t.args[0]);
  if ((name == "write" || name == "writev") && t.result > 0 && (fd == 1 || fd == 2)) {
    event e = about(h.pid, event::output);
    e.fd = fd;
    e.bytes = t.bytes.substr(0, static_cast<size_t>(t.result));
    e.target = t.target;
    record(s, e);
  } else if (name == "setpriority" && t.result == 0) {
    pid_t who = t.args[1] == 0 ? h.pid : static_cast<pid_t>(t.args[1]);
    if (auto st = sandbox::stat_of(who)) {
      event e = about(who, event::reniced);
      e.nice = st->nice();
      record(s, e);
    }
  }
  look_after_call(s, h.pid, t);
  t.entry_read = t.exit_read = false;
  if (!meets_rule(s, t, false))
    resume(h.pid);
}

void handle_signal(session &s, const stop &h) {
  int sig = WSTOPSIG(h.status);
  siginfo_t si{};
  ptrace_call(PTRACE_GETSIGINFO, h.pid, 0, reinterpret_cast<unsigned long>(&si));
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  event e = about(h.pid, event::delivered);
  e.signal = sig;
  bool sent = si.si_code <= 0 || sig == SIGCHLD; // kill, tkill, sigqueue; a child's news
  e.peer = sent ? si.si_pid : 0;
  e.text = "--- " + signal_text(sig) + " {si_signo=" + signal_text(si.si_signo) +
           ", si_code=" + std::to_string(si.si_code) + (sent ? ", si_pid=" + std::to_string(si.si_pid) : "") + "} ---";
  record(s, e);
  t.ord.delivering = true;
  t.ord.released = ++s.seq;
  s.lets++;
  resume(h.pid, sig);
}

void handle_fork(session &s, const stop &h) {
  unsigned long child = 0;
  ptrace_call(PTRACE_GETEVENTMSG, h.pid, 0, reinterpret_cast<unsigned long>(&child));
  tracee &parent = tracee_of(s, h.pid);
  flush_repeats(s, parent);
  event e = about(h.pid, event::fork);
  e.peer = static_cast<pid_t>(child);
  // A thread shares its process's thread group; a forked child leads its own.
  auto group = sandbox::status_field(e.peer, "Tgid");
  e.thread = group && group == sandbox::status_field(h.pid, "Tgid");
  record(s, e);
  tracee &t = tracee_of(s, e.peer);
  t.parent = h.pid;
  t.ord.announced = true;
  resume(h.pid);
}

void handle_exec(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  // The call's text first, as strace gives it; its return is this stop.
  order::at_return r = order::returned(t.ord);
  if (t.entry_read)
    told_call(s, t, call_text(h.pid, t, 0), 0, r.woke);
  event e = about(h.pid, event::exec);
  e.program = t.entry_read ? t.path : link_target(sandbox::proc_path(h.pid, "exe"));
  e.args = t.argv;
  t.program = e.program.substr(e.program.rfind('/') + 1);
  record(s, e);
  t.entry_read = t.exit_read = false;
  // PTRACE_CONT, not PTRACE_SYSCALL: the exec's return is not stopped again.
  resume(h.pid);
}

void reaped(session &s, pid_t pid, int status);

void handle_event_exit(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  t.ord.exiting = true;
  t.step = s.together;
  t.ord.in_call = false;
  t.ord.released = ++s.seq;
  s.lets++;
  resume(h.pid);
  // Its adjustments and detaches happen now: wait for them, briefly, so that
  // nothing else runs before they are read. Its end comes with a SIGCHLD:
  // the tracer sleeps until one comes (any process's), not in slices, each
  // a wake-up and a look for nothing while a busy processor has not yet run
  // it. The signals read here are not lost to the others: the step this end
  // is let go in collects once it is done.
  double end = clock_now() + 0.05;
  for (;;) {
    int status;
    pid_t got = waitpid(h.pid, &status, __WALL | WNOHANG);
    if (got == h.pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      reaped(s, h.pid, status);
      return;
    }
    if (got == h.pid) {
      double now = clock_now();
      s.held.push_back({got, status, now, now, ++s.seq, ++s.batches}); // not its end after all
      return;
    }
    double left = end - clock_now();
    if (got < 0 || left <= 0)
      return;
    struct pollfd news = {s.signal_fd, POLLIN, 0};
    struct timespec ts = {0, static_cast<long>(left * 1e9)};
    if (ppoll(&news, 1, &ts, nullptr) > 0)
      drain_signals(s.signal_fd);
  }
}

void handle_event_stop(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  int sig = WSTOPSIG(h.status);
  if (t.ord.fresh) {
    t.ord.fresh = false;
    resume(h.pid);
    return;
  }
  if (t.listening) {
    // A SIGCONT (or SIGKILL) ended the job-control stop.
    t.listening = false;
    event e = about(h.pid, event::stopped);
    e.continued = true;
    record(s, e);
    resume(h.pid);
    return;
  }
  if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
    // As the job's parent sees it: stopped until a SIGCONT.
    event e = about(h.pid, event::stopped);
    e.signal = sig;
    record(s, e);
    t.listening = true;
    ptrace_call(PTRACE_LISTEN, h.pid, 0, 0);
    return;
  }
  resume(h.pid);
}

void reaped(session &s, pid_t pid, int status) {
  s.held.erase(std::remove_if(s.held.begin(), s.held.end(), [&](const stop &h) { return h.pid == pid; }), s.held.end());
  s.kept.erase(pid);
  s.untraced.erase(pid);
  auto it = s.tracees.find(pid);
  if (it != s.tracees.end())
    flush_repeats(s, it->second);
  event e = about(pid, event::ended);
  e.status = status;
  // An end let go in a step of its own kind stays in that step, reaped late or not.
  long step = s.together;
  if (it != s.tracees.end() && it->second.step != 0)
    s.together = it->second.step;
  record(s, e);
  s.together = step;
  if (it == s.tracees.end())
    return;
  it->second.ord.exiting = false;
  forget_files(it->second);
  look_after_end(s, pid);
  // The kernel gave its children to the nearest subreaper.
  for (auto &[kid, t] : s.tracees) {
    if (t.parent != pid || kid == pid)
      continue;
    pid_t now = sandbox::parent_of(kid);
    t.parent = now;
    event a = about(kid, event::adopted);
    a.peer = pid;
    if (now == s.self)
      record(s, a);
  }
  s.tracees.erase(pid);
}

// A process to let run free, at a stop of its call: detached there.
bool detached(session &s, const stop &h) {
  auto it = s.untraced.find(h.pid);
  order::stop_kind k = order::kind_of(h.status);
  if (it == s.untraced.end() || it->second || (k != order::stop_kind::entry && k != order::stop_kind::exit))
    return false;
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  t.ord.in_call = t.ord.asleep = false;
  t.entry_read = t.exit_read = false;
  it->second = ptrace_call(PTRACE_DETACH, h.pid, 0, 0) == 0;
  if (!it->second)
    s.untraced.erase(it);
  return it->second;
}

void dispatch(session &s, const stop &h) {
  using kind = order::stop_kind;
  if (detached(s, h))
    return;
  switch (order::kind_of(h.status)) {
  case kind::entry:
    handle_entry(s, h);
    break;
  case kind::exit:
    handle_exit(s, h);
    break;
  case kind::signal:
    handle_signal(s, h);
    break;
  case kind::fork:
    handle_fork(s, h);
    break;
  case kind::exec:
    handle_exec(s, h);
    break;
  case kind::exit_event:
    handle_event_exit(s, h);
    break;
  case kind::job_stop:
    handle_event_stop(s, h);
    break;
  case kind::ended:
    reaped(s, h.pid, h.status);
    break;
  case kind::other:
    resume(h.pid);
    break;
  }
}

// When a stop found late began, at the earliest: the tracer's last look,
// which found none; and the end of a sleep, for the return of one (the
// kernel says nothing of when a stop began: the sleep's own length does).
double stopped_since(const session &s, pid_t pid, int status, double looked) {
  auto it = s.tracees.find(pid);
  if (it == s.tracees.end() || order::kind_of(status) != order::stop_kind::exit || !it->second.ord.in_call)
    return looked;
  return std::max(looked, it->second.ord.wakes);
}

// A stop held for long, as a span of time the process lost to the tracer.
void note_held(session &s, pid_t pid, double since, double now) {
  if (now - since > 0.1)
    s.held_up.push_back({pid, since, now});
}

void collect(session &s) {
  double looked = s.last_look;
  // What one look collects came in an order waitpid does not keep.
  long batch = s.batches + 1;
  for (;;) {
    int status;
    // A look that finds none is dated from before it: the tracer stopped
    // (SIGSTOP) between the look and a clock read after it would date it
    // from its continuing, and a stop found at the next look would seem
    // just begun, its hold not told.
    double before = clock_now();
    pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
    double now = clock_now();
    if (pid <= 0) {
      s.last_look = before;
      return;
    }
    s.batches = batch;
    // Only a stop found late is worth the look at when it began.
    double since = looked > 0 && now - looked > 0.1 ? stopped_since(s, pid, status, looked) : now;
    s.held.push_back({pid, status, now, since, ++s.seq, batch});
    if (auto t = s.tracees.find(pid); t != s.tracees.end())
      t->second.ord.delivering = false; // its next stop: the delivery is done
    // Read while it is sure to be stopped there: what the call is, and at
    // a return whether it slept.
    auto it = s.tracees.find(pid);
    if (it != s.tracees.end() && order::kind_of(status) == order::stop_kind::exit)
      read_exit(s, it->second);
    else if (it != s.tracees.end() && order::kind_of(status) == order::stop_kind::entry)
      read_entry(s, it->second);
  }
}

// A call in a sleeping state looked at more closely: its runs, and where it
// would be newly asleep, whether it is off the processor at all (a call
// woken sets its state to S again as it looks at what woke it): running, it
// is taken for what it is.
// `checked`: already found off the processor or on it at this look.
void look_closer(tracee &t, bool checked) {
  if (!checked)
    t.ord.running = false;
  if (t.ord.state != 'S' && t.ord.state != 'D')
    return;
  t.ord.runs = runs_of(t);
  order::ran(t.ord);
  if (!checked)
    t.ord.running = order::needs_off_check(t.ord) && off_processor(t) == 0;
}

// A call under way, not held, as it is now. One not yet seen asleep is most
// often running, which /proc/PID/syscall tells at a third of the state's
// cost; found off the processor, its state tells a sleep from a stop or a
// wake-up. Off there with its state a sleeping one, it has left the
// processor since its entry, which is all its switch count would tell (see
// order::seen_off). But a call let go and not yet run (the kernel's
// TASK_WAKING) reads as off too, and a wait4 then sets S as it looks for its
// zombie without ever sleeping. So until the call is seen begun (on the
// processor, or given one since its entry) it is asked its runs first: not
// given a processor since its entry, it has not yet run; where the kernel
// keeps no runs, it is asked again once its state is a sleeping one, then
// its state again (a stop since). One seen asleep is asked its state, and
// its runs (see look_closer).
void look_at_call(tracee &t) {
  order::process_state &p = t.ord;
  if (!p.asleep && !p.begun) {
    p.runs = runs_of(t);
    order::ran(p);
    if (!p.begun && p.runs >= 0) {
      // Not given a processor since its entry: let go, not yet run.
      p.state = 'R';
      p.running = false;
      return;
    }
  }
  int off = p.asleep ? -1 : off_processor(t);
  if (off == 0) {
    p.state = 'R';
    p.running = false;
    p.begun = true;
    return;
  }
  p.state = state_now(t);
  bool checked = false;
  if (order::needs_switches(p, p.state)) {
    if (off == 1 && !p.begun) {
      off = off_processor(t);
      if (off == 1)
        p.state = state_now(t);
    }
    checked = off >= 0;
    if (off < 0)
      p.switches = voluntary_switches(t); // the file cannot be read: the count tells
    else if (order::needs_switches(p, p.state))
      order::seen_off(p, off == 1);
    else
      p.running = off == 0;
  }
  look_closer(t, checked);
}

// What the order policy is asked with: the held stops, and each traced
// process as it is now. The calls of the held entries and returns are read
// (at the stop, they are sure to be readable), and every call under way not
// held is looked at in /proc (look_at_call).
std::vector<order::held_stop> look(session &s, std::map<pid_t, order::process_state> &states) {
  std::vector<order::held_stop> held;
  for (auto &[pid, t] : s.tracees)
    t.ord.unread = false;
  for (const stop &h : s.held) {
    order::held_stop o{h.pid, order::kind_of(h.status), h.t, h.seq, h.batch};
    held.push_back(o);
    auto it = s.tracees.find(h.pid);
    // Kept, it stops nowhere else but at its end (killed where it was kept).
    if (o.kind != order::stop_kind::entry)
      s.kept.erase(h.pid);
    if (it != s.tracees.end() && o.kind == order::stop_kind::entry) {
      it->second.ord.unread = !read_entry(s, it->second);
      if (!it->second.ord.unread && !s.kept.count(h.pid))
        meets_rule(s, it->second, true);
    } else if (it != s.tracees.end() && o.kind == order::stop_kind::exit)
      it->second.ord.unread = !read_exit(s, it->second);
  }
  for (auto &[pid, t] : s.tracees) {
    pid_t who = pid;
    bool is_held = std::any_of(held.begin(), held.end(), [&](const order::held_stop &h) { return h.pid == who; });
    if (t.ord.in_call && !t.ord.exiting && !is_held)
      look_at_call(t);
    t.ord.kept = s.kept.count(who) != 0;
    states[who] = t.ord;
  }
  // The calls let go beside sleepers: begun yet? Their runs read after the
  // sleepers' (see order::watch).
  double now = clock_now();
  for (auto &[pid, t] : s.tracees) {
    if (t.ord.watched.empty())
      continue;
    pid_t who = pid;
    if (std::none_of(held.begin(), held.end(), [&](const order::held_stop &h) { return h.pid == who; }))
      t.ord.runs = runs_of(t);
    order::ran(t.ord);
    order::watch(t.ord, who, states, held, now);
    states[who] = t.ord;
  }
  return held;
}

// Whether a call under way is not yet seen asleep (or ending): what only a
// look at it tells.
bool unseen_call(const session &s) {
  return std::any_of(s.tracees.begin(), s.tracees.end(), [](const auto &kv) {
    const order::process_state &o = kv.second.ord;
    return o.in_call && !o.asleep && !o.exiting;
  });
}

// Handles every held stop as the order policy lets it go; collects more
// when none may go, until none comes. `quick`: while no stop is held and no
// call let go beside sleepers is watched (see order::watch), the calls
// under way are not looked at: nothing waits for what a look would tell
// but "(waits in ...)", which a later look tells before any stop is let go
// (wait makes sure one comes). Nor, quick or not, while every call under
// way is seen asleep: a look would only find one woken (or asleep again),
// which nothing waits for either; the look that comes with the next stop
// finds it so before that stop is let go. A look costs a read or two of
// /proc for each sleeper, at every slice of the runner's loop.
void handle(session &s, bool quick = false) {
  bool stepped = false;
  for (bool first = true;; first = false) {
    bool watched =
        std::any_of(s.tracees.begin(), s.tracees.end(), [](const auto &kv) { return !kv.second.ord.watched.empty(); });
    if ((quick || !unseen_call(s)) && s.held.empty() && !watched) {
      // The caller has just collected.
      if (first)
        return;
      size_t before = s.held.size();
      collect(s);
      if (s.held.size() == before)
        return;
      continue;
    }
    // A stop that came while the last was handled is collected before the
    // look, which may see a sleep that began after it.
    if (stepped)
      collect(s);
    stepped = false;
    std::map<pid_t, order::process_state> states;
    std::vector<order::held_stop> held = look(s, states);
    order::step next = order::next(held, states, clock_now());
    for (pid_t pid : next.fell_asleep) {
      tracee &t = s.tracees[pid];
      if (order::fell_asleep(t.ord))
        record_waits(s, t);
    }
    if (next.release >= 0) {
      if (next.late) {
        const stop &h = s.held[static_cast<size_t>(next.release)];
        event e = about(h.pid, event::uncertain);
        e.since = clock_now() - h.t;
        record(s, e);
      }
      std::vector<int> all = next.together;
      all.insert(all.begin(), next.release);
      std::vector<stop> group;
      group.reserve(all.size());
      for (int i : all)
        group.push_back(s.held[static_cast<size_t>(i)]);
      std::sort(all.rbegin(), all.rend());
      for (int i : all)
        s.held.erase(s.held.begin() + i);
      s.together = group.size() > 1 ? ++s.steps : 0;
      double now = clock_now();
      for (const stop &h : group) {
        note_held(s, h.pid, h.since, now);
        dispatch(s, h);
      }
      s.together = 0;
      stepped = true;
      continue;
    }
    size_t before = s.held.size();
    collect(s);
    if (s.held.size() == before)
      return;
  }
}

// A call under way that neither a stop nor a signal will announce: one not
// yet seen asleep, or the held stops it keeps waiting.
bool watching(const session &s) {
  if (std::any_of(s.held.begin(), s.held.end(), [&](const stop &h) { return !s.kept.count(h.pid); }))
    return true;
  return std::any_of(s.tracees.begin(), s.tracees.end(),
                     [](const auto &kv) { return kv.second.ord.in_call && !kv.second.ord.asleep; });
}

// How long a look is made again at once, while a call under way is not yet
// seen asleep, and the longest slice between looks after that (see wait).
constexpr double spin_for = 0.0002, longest_slice = 0.0002;

} // namespace

std::string person_name(const std::string &call) {
  const char *name = sandbox::call_name(number_of(call));
  return name ? name : call;
}

std::vector<event> wait(session &s, double seconds, const std::vector<int> &also) {
  double end = clock_now() + seconds;
  s.lets++; // the runner's turn came before
  std::vector<struct pollfd> fds;
  fds.push_back({s.signal_fd, POLLIN, 0});
  for (int fd : also)
    fds.push_back({fd, POLLIN, 0});
  // What no signal announces (a call falling asleep, which an entry held
  // behind it waits for) is looked at again soon: at once for the first
  // 0.2 ms, the processor given up between looks, then after 10 us, then
  // after slices that double up to 0.2 ms. A call sleeps a few microseconds
  // after its entry, and a fixed 0.2 ms slice cost every exchange of two
  // programs that talk a lot a fifth of a millisecond; even 10 us came to a
  // third of a ping-pong's time, the timer's wake-up adding its own. Nor do
  // they grow longer while no stop waits: at 2 ms the kernel tests caught
  // an exec told before the "(waits in sleep)" of a sleep that had begun
  // 187 us before it.
  double step = 0.00001;
  double spin_until = clock_now() + spin_for;
  // While looks come at once, the signals are left to be drained once
  // before a sleep.
  bool spinning = false;
  for (;;) {
    if (!spinning)
      drain_signals(s.signal_fd);
    collect(s);
    // Quick while the looks come at once, and a full look comes after.
    double now = clock_now();
    handle(s, now < spin_until && spin_until < end);
    double left = end - clock_now();
    if (!s.ready.empty() || left <= 0)
      break;
    bool looking = watching(s);
    if (looking && clock_now() < spin_until) {
      spinning = true;
      sched_yield();
      continue;
    }
    if (spinning) {
      spinning = false;
      continue;
    }
    double slice = looking ? std::min(left, step) : left;
    if (looking)
      step = std::min(step * 2, longest_slice);
    struct timespec ts = {static_cast<time_t>(slice),
                          static_cast<long>((slice - static_cast<double>(static_cast<time_t>(slice))) * 1e9)};
    int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    bool other = false;
    for (size_t i = 1; n > 0 && i < fds.size(); i++)
      other = other || fds[i].revents != 0;
    if (other) {
      drain_signals(s.signal_fd);
      collect(s);
      handle(s);
      break;
    }
  }
  std::vector<event> out;
  out.swap(s.ready);
  return out;
}

void hold(session &s, const hold_rule &rule) { s.rules.push_back(rule); }

bool kept(const session &s, pid_t pid) { return s.kept.count(pid) != 0; }

void let_go(session &s, pid_t pid) {
  s.rules.erase(std::remove_if(s.rules.begin(), s.rules.end(), [&](const hold_rule &r) { return r.pid == pid; }),
                s.rules.end());
  auto it = s.kept.find(pid);
  if (it == s.kept.end())
    return;
  bool returned = it->second;
  s.kept.erase(it);
  if (returned)
    note_held(s, pid, s.kept_at[pid], clock_now());
  // Kept before its call, its entry is still a held stop, handled as any.
  if (returned)
    resume(pid);
}

bool traces(const session &s, pid_t pid) { return s.tracees.count(pid) != 0; }

bool busy(const session &s) { return !s.tracees.empty(); }

void settle(session &s, double seconds) {
  // Until no call is under way (none not asleep in it): one let go meanwhile
  // returns too, so the last step taken is a return, not a call let run.
  auto under_way = [&] {
    return std::any_of(s.tracees.begin(), s.tracees.end(), [](const auto &kv) {
      const order::process_state &o = kv.second.ord;
      return o.in_call && !o.asleep && !o.exiting;
    });
  };
  double end = clock_now() + seconds;
  s.lets++; // the runner's turn came before
  while (under_way() && clock_now() < end) {
    drain_signals(s.signal_fd);
    collect(s);
    handle(s);
    if (!under_way())
      break;
    struct timespec ts = {0, 20000};
    nanosleep(&ts, nullptr);
  }
}

} // namespace tracer
