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

// How long an order is waited for before the tracer gives up on it: a woken
// call whose waker does not return, an entry behind a call that never
// sleeps nor returns, a new child whose parent's fork never comes.
constexpr double patience = 0.25;

void resume(pid_t pid, int sig = 0) { ptrace_call(PTRACE_CONT, pid, 0, static_cast<unsigned long>(sig)); }

long voluntary_switches(pid_t pid) {
  auto v = sandbox::status_field(pid, "voluntary_ctxt_switches");
  return v ? strtol(v->c_str(), nullptr, 10) : -1;
}

// Asleep in the call it entered with `switches` voluntary switches: it had
// left the processor since the entry, and its state then says sleeping.
// The state alone is not enough: a call sets it before it looks whether it
// must sleep at all (wait4 before it finds its zombie child), and sets it
// back without ever leaving the processor. The count is read first: read
// after, it could count the switch into the stop at the call's return.
bool sleeping(pid_t pid, long switches) {
  long now = voluntary_switches(pid);
  char st = sandbox::state_of(pid);
  return (st == 'S' || st == 'D') && now > switches;
}

enum class kind { entry, exit, event_fork, event_exec, event_exit, event_stop, signal, ended, other };

kind kind_of(int status) {
  if (WIFEXITED(status) || WIFSIGNALED(status))
    return kind::ended;
  if (!WIFSTOPPED(status))
    return kind::other;
  int sig = WSTOPSIG(status), ev = status >> 16;
  if (sig == (SIGTRAP | 0x80))
    return kind::exit;
  switch (ev) {
  case PTRACE_EVENT_SECCOMP:
    return kind::entry;
  case PTRACE_EVENT_FORK:
  case PTRACE_EVENT_VFORK:
  case PTRACE_EVENT_CLONE:
    return kind::event_fork;
  case PTRACE_EVENT_EXEC:
    return kind::event_exec;
  case PTRACE_EVENT_EXIT:
    return kind::event_exit;
  case PTRACE_EVENT_STOP:
    return kind::event_stop;
  case 0:
    return kind::signal;
  default:
    return kind::other;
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
  if (t.repeats > 0) {
    event e = about(t.pid, event::repeated);
    e.text = t.repeat_text;
    e.count = t.repeats;
    e.since = t.repeat_since;
    record(s, e);
  }
  t.repeats = 0;
  t.repeat_text.clear();
}

bool is_held(const session &s, pid_t pid) {
  return std::any_of(s.held.begin(), s.held.end(), [&](const stop &h) { return h.pid == pid; });
}

// "(waits in semop)": once per call, only for a call that really slept.
void tell_waits(session &s, tracee &t) {
  const call_info *c = info_of(t.nr);
  if (t.waits_told || !c || !c->can_sleep)
    return;
  t.waits_told = true;
  flush_repeats(s, t);
  event e = about(t.pid, event::waits);
  const char *name = sandbox::call_name(t.nr);
  e.call = name ? name : c->name;
  record(s, e);
}

// Whether the process sleeps in its call now. A call seen asleep for the
// first time is told here.
bool asleep_now(session &s, tracee &t) {
  bool now = sleeping(t.pid, t.switches);
  if (now && !t.asleep) {
    t.asleep = true;
    tell_waits(s, t);
  }
  return now;
}

// Whether another process's traced call is under way: running in the
// kernel, or woken from its sleep and not yet returned, or an end not yet
// reaped.
bool running_call(session &s, pid_t except) {
  bool running = false;
  for (auto &[pid, t] : s.tracees) {
    if (pid == except)
      continue;
    if (t.exiting) {
      running = true;
      continue;
    }
    if (!t.in_call)
      continue;
    // Held at its return: a call that slept waits there for its waker; one
    // that did not is the call under way, done but not yet told.
    if (is_held(s, pid)) {
      running = running || !t.asleep;
      continue;
    }
    if (!asleep_now(s, t))
      running = true;
  }
  return running;
}

// Tells each call that has fallen asleep since it was last looked at. A
// call once asleep is not read again here: its waking is told by its return.
void notice_sleepers(session &s) {
  for (auto &[pid, t] : s.tracees)
    if (t.in_call && !t.asleep && !t.exiting && !is_held(s, pid))
      asleep_now(s, t);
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

bool read_entry(tracee &t, const std::vector<std::string> &directories) {
  if (t.entry_read)
    return true;
  struct __ptrace_syscall_info info {};
  if (ptrace_call(PTRACE_GET_SYSCALL_INFO, t.pid, sizeof info, reinterpret_cast<unsigned long>(&info)) <= 0)
    return false;
  // The stop has been entered: the context switch into it is counted.
  t.switches = voluntary_switches(t.pid);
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
  t.lets_go = (name == "open" || name == "openat" || name == "creat") && absolute && !watched;
  if (name == "write" || name == "writev")
    t.target = link_target(sandbox::proc_path(t.pid, "fd/" + std::to_string(static_cast<int>(t.args[0]))));
  t.entry_read = true;
  return true;
}

bool read_exit(tracee &t) {
  if (t.exit_read)
    return true;
  struct __ptrace_syscall_info info {};
  if (ptrace_call(PTRACE_GET_SYSCALL_INFO, t.pid, sizeof info, reinterpret_cast<unsigned long>(&info)) <= 0)
    return false;
  t.result = static_cast<long>(info.exit.rval);
  // More than the one switch into this stop: the call slept.
  if (!t.asleep && voluntary_switches(t.pid) - t.switches >= 2)
    t.asleep = true;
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

// Whether a held stop may be handled now, or must wait for another's.
bool may_handle(session &s, const stop &h, double now) {
  kind k = kind_of(h.status);
  auto it = s.tracees.find(h.pid);
  // Kept, it stops nowhere else but at its end (killed where it was kept).
  if (s.kept.count(h.pid) && k == kind::entry)
    return false;
  s.kept.erase(h.pid);
  if (k == kind::entry && it != s.tracees.end() && read_entry(it->second, s.directories) &&
      meets_rule(s, it->second, true))
    return false;
  bool late = now - h.t > patience;
  switch (k) {
  case kind::entry: {
    if (it == s.tracees.end() || !read_entry(it->second, s.directories))
      return true;
    return it->second.lets_go || late || !running_call(s, h.pid);
  }
  case kind::exit:
    // The call's own return is the one under way; a call that slept was
    // woken by another's, which comes first.
    if (it == s.tracees.end() || !read_exit(it->second) || !it->second.asleep)
      return true;
    return late || !running_call(s, h.pid);
  case kind::signal:
  case kind::event_exit:
    return late || !running_call(s, h.pid);
  case kind::event_stop:
    // A new child waits until its parent's fork is told.
    return it == s.tracees.end() ? late : (it->second.announced || !it->second.fresh || late);
  default:
    return true;
  }
}

// When a relative sleep the process enters now ends; 0 for any other call.
double wakes_at(const tracee &t) {
  unsigned long long req = 0;
  if (t.nr == SYS_nanosleep)
    req = t.args[0];
  else if (t.nr == SYS_clock_nanosleep && (t.args[1] & TIMER_ABSTIME) == 0)
    req = t.args[2];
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
  read_entry(t, s.directories);
  t.exit_read = false;
  if (t.lets_go) {
    t.entry_read = false;
    resume(h.pid);
    return;
  }
  t.in_call = true;
  t.asleep = t.waits_told = false;
  t.wakes = wakes_at(t);
  ptrace_call(PTRACE_SYSCALL, h.pid, 0, 0);
}

void told_call(session &s, tracee &t, const std::string &text, long result) {
  bool failed = result < 0 && result >= -4095;
  if (failed && text == t.repeat_text) {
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
  record(s, e);
  if (failed)
    t.repeat_text = text;
}

void handle_exit(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  read_exit(t);
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "";
  // A sleep too short to be seen while it lasted is told now, before the
  // return it ended in.
  if (t.asleep)
    tell_waits(s, t);
  told_call(s, t, call_text(h.pid, t, t.result), t.result);
  if ((name == "write" || name == "writev") && t.result > 0) {
    event e = about(h.pid, event::output);
    e.fd = static_cast<int>(t.args[0]);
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
  t.in_call = t.asleep = t.entry_read = t.exit_read = false;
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
  resume(h.pid, sig);
}

void handle_fork(session &s, const stop &h) {
  unsigned long child = 0;
  ptrace_call(PTRACE_GETEVENTMSG, h.pid, 0, reinterpret_cast<unsigned long>(&child));
  tracee &parent = tracee_of(s, h.pid);
  flush_repeats(s, parent);
  event e = about(h.pid, event::fork);
  e.peer = static_cast<pid_t>(child);
  record(s, e);
  tracee &t = tracee_of(s, e.peer);
  t.parent = h.pid;
  t.announced = true;
  resume(h.pid);
}

void handle_exec(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  // The call's text first, as strace gives it; its return is this stop.
  if (t.entry_read)
    told_call(s, t, call_text(h.pid, t, 0), 0);
  event e = about(h.pid, event::exec);
  e.program = t.entry_read ? t.path : link_target(sandbox::proc_path(h.pid, "exe"));
  e.args = t.argv;
  t.program = e.program.substr(e.program.rfind('/') + 1);
  record(s, e);
  t.in_call = t.asleep = t.entry_read = t.exit_read = false;
  // PTRACE_CONT, not PTRACE_SYSCALL: the exec's return is not stopped again.
  resume(h.pid);
}

void reaped(session &s, pid_t pid, int status);

void handle_event_exit(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  t.exiting = true;
  t.in_call = false;
  resume(h.pid);
  // Its adjustments and detaches happen now: wait for them, briefly, so that
  // nothing else runs before they are read.
  for (int i = 0; i < 2000; i++) {
    int status;
    pid_t got = waitpid(h.pid, &status, __WALL | WNOHANG);
    if (got == h.pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      reaped(s, h.pid, status);
      return;
    }
    if (got == h.pid) {
      s.held.push_back({got, status, clock_now()}); // not its end after all
      return;
    }
    if (got < 0)
      return;
    struct timespec ts = {0, 10000};
    nanosleep(&ts, nullptr);
  }
}

void handle_event_stop(session &s, const stop &h) {
  tracee &t = tracee_of(s, h.pid);
  int sig = WSTOPSIG(h.status);
  if (t.fresh) {
    t.fresh = false;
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
  record(s, e);
  if (it == s.tracees.end())
    return;
  it->second.exiting = false;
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
  kind k = kind_of(h.status);
  if (it == s.untraced.end() || it->second || (k != kind::entry && k != kind::exit))
    return false;
  tracee &t = tracee_of(s, h.pid);
  flush_repeats(s, t);
  t.in_call = t.asleep = t.entry_read = t.exit_read = false;
  it->second = ptrace_call(PTRACE_DETACH, h.pid, 0, 0) == 0;
  if (!it->second)
    s.untraced.erase(it);
  return it->second;
}

void dispatch(session &s, const stop &h) {
  if (detached(s, h))
    return;
  switch (kind_of(h.status)) {
  case kind::entry:
    handle_entry(s, h);
    break;
  case kind::exit:
    handle_exit(s, h);
    break;
  case kind::signal:
    handle_signal(s, h);
    break;
  case kind::event_fork:
    handle_fork(s, h);
    break;
  case kind::event_exec:
    handle_exec(s, h);
    break;
  case kind::event_exit:
    handle_event_exit(s, h);
    break;
  case kind::event_stop:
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
  if (it == s.tracees.end() || kind_of(status) != kind::exit || !it->second.in_call)
    return looked;
  return std::max(looked, it->second.wakes);
}

// A stop held for long, as a span of time the process lost to the tracer.
void note_held(session &s, pid_t pid, double since, double now) {
  if (now - since > 0.1)
    s.held_up.push_back({pid, since, now});
}

void collect(session &s) {
  double looked = s.last_look;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
    double now = clock_now();
    if (pid <= 0) {
      s.last_look = now;
      return;
    }
    // Only a stop found late is worth the look at when it began.
    double since = looked > 0 && now - looked > 0.1 ? stopped_since(s, pid, status, looked) : now;
    s.held.push_back({pid, status, now, since});
    // Read while it is sure to be stopped there: what the call is, and at
    // a return whether it slept.
    auto it = s.tracees.find(pid);
    if (it != s.tracees.end() && kind_of(status) == kind::exit)
      read_exit(it->second);
    else if (it != s.tracees.end() && kind_of(status) == kind::entry)
      read_entry(it->second, s.directories);
  }
}

// Handles every held stop that may go, returns and starts before entries:
// an entry let go starts a call that holds every later one.
void handle(session &s) {
  for (bool progress = true; progress;) {
    progress = false;
    double now = clock_now();
    for (bool entries : {false, true}) {
      for (size_t i = 0; i < s.held.size() && !progress; i++) {
        if ((kind_of(s.held[i].status) == kind::entry) != entries || !may_handle(s, s.held[i], now))
          continue;
        stop h = s.held[i];
        s.held.erase(s.held.begin() + static_cast<std::ptrdiff_t>(i));
        note_held(s, h.pid, h.since, clock_now());
        dispatch(s, h);
        progress = true;
      }
      if (progress)
        break;
    }
    if (!progress) {
      size_t before = s.held.size();
      collect(s);
      progress = s.held.size() != before;
    }
  }
  notice_sleepers(s);
}

// A call under way that neither a stop nor a signal will announce: one not
// yet seen asleep, or the held stops it keeps waiting.
bool watching(const session &s) {
  if (std::any_of(s.held.begin(), s.held.end(), [&](const stop &h) { return !s.kept.count(h.pid); }))
    return true;
  return std::any_of(s.tracees.begin(), s.tracees.end(),
                     [](const auto &kv) { return kv.second.in_call && !kv.second.asleep; });
}

void drain_signals(int fd) {
  struct signalfd_siginfo si;
  while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
    continue;
}

} // namespace

void record(session &s, event e) {
  e.t = std::max(clock_now(), s.last_t);
  s.last_t = e.t;
  s.ready.push_back(std::move(e));
}

std::string person_name(const std::string &call) {
  const char *name = sandbox::call_name(number_of(call));
  return name ? name : call;
}

std::vector<event> wait(session &s, double seconds, const std::vector<int> &also) {
  double end = clock_now() + seconds;
  std::vector<struct pollfd> fds;
  fds.push_back({s.signal_fd, POLLIN, 0});
  for (int fd : also)
    fds.push_back({fd, POLLIN, 0});
  for (;;) {
    drain_signals(s.signal_fd);
    collect(s);
    handle(s);
    double left = end - clock_now();
    if (!s.ready.empty() || left <= 0)
      break;
    // What no signal announces is looked at again soon.
    double slice = watching(s) ? std::min(left, 0.0002) : left;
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

} // namespace tracer
