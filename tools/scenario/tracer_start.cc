// The tracer's start and end: the probe of whether it can trace here, the
// two halves of starting a traced process, and the session's opening and
// closing. See tracer.h; the stops themselves are tracer.cc's.

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tracer.h"
#include "tracer_calls.h"
#include "tracer_internal.h"

namespace tracer {

bool prepare(launch &l) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return false;
  l.go_read = fds[0];
  l.go_write = fds[1];
  struct stat st {};
  fstat(fds[1], &st);
  l.pipe_inode = st.st_ino;
  // Each of the two filters built once, the first time it is wanted.
  if (l.every_descriptor) {
    static const std::vector<sock_filter> every = build_filter(true);
    l.filter = every;
  } else {
    static const std::vector<sock_filter> terminal = build_filter(false);
    l.filter = terminal;
  }
  return true;
}

int child_side(const launch &l) {
  // The child's copy of the write end, where the starting code left it open:
  // with it, a parent that failed to seize could not end the read below.
  struct stat st {};
  if (fstat(l.go_write, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == l.pipe_inode)
    ::close(l.go_write);
  char go = 0;
  ssize_t n;
  while ((n = read(l.go_read, &go, 1)) < 0 && errno == EINTR)
    continue;
  ::close(l.go_read);
  if (n != 1)
    return EPERM; // nobody traces it: it must not run untraced
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return errno;
  struct sock_fprog prog = {static_cast<unsigned short>(l.filter.size()), const_cast<sock_filter *>(l.filter.data())};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
    return errno;
  return 0;
}

bool open(session &s, std::string &why) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (sigprocmask(SIG_BLOCK, &chld, &s.saved_mask) != 0) {
    why = std::string("sigprocmask: ") + strerror(errno);
    return false;
  }
  s.restore_mask = true;
  s.signal_fd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s.signal_fd < 0) {
    why = std::string("signalfd: ") + strerror(errno);
    sigprocmask(SIG_SETMASK, &s.saved_mask, nullptr);
    s.restore_mask = false;
    return false;
  }
  s.self = getpid();
  // The short looks of wait() as short as asked: the default slack would
  // stretch each by 50 us.
  s.saved_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  return true;
}

bool attach(session &s, launch &l, pid_t pid, std::string &why) {
  if (l.go_read >= 0) {
    ::close(l.go_read);
    l.go_read = -1;
  }
  bool ok = ptrace_call(PTRACE_SEIZE, pid, 0, ptrace_options) == 0;
  if (!ok)
    why = std::string("ptrace: ") + strerror(errno);
  if (ok) {
    tracee &t = s.tracees[pid];
    t.pid = pid;
    t.parent = s.self;
    t.ord.fresh = false;
    t.ord.announced = true;
    ok = write(l.go_write, "g", 1) == 1;
    if (!ok)
      why = std::string("the child did not wait for its tracer: ") + strerror(errno);
  }
  ::close(l.go_write);
  l.go_write = -1;
  return ok;
}

void let_run(session &s, pid_t pid) {
  if (s.tracees.count(pid))
    s.untraced.emplace(pid, false);
}

void take_back(session &s, pid_t pid) {
  auto it = s.untraced.find(pid);
  if (it == s.untraced.end())
    return;
  bool was_detached = it->second;
  s.untraced.erase(it);
  // Seized again it goes on, stopping at its next call the filter names; one
  // that ended meanwhile comes to the wait as any child's end.
  if (was_detached)
    (void)ptrace_call(PTRACE_SEIZE, pid, 0, ptrace_options);
}

std::vector<event> close(session &s, double seconds) {
  std::vector<event> out;
  double end = clock_now() + seconds;
  for (const auto &[pid, t] : s.tracees)
    kill(pid, SIGKILL);
  while (!s.tracees.empty() && clock_now() < end) {
    auto got = wait(s, 0.01);
    out.insert(out.end(), got.begin(), got.end());
    for (const auto &[pid, t] : s.tracees)
      kill(pid, SIGKILL);
  }
  if (s.signal_fd >= 0)
    ::close(s.signal_fd);
  s.signal_fd = -1;
  if (s.restore_mask)
    sigprocmask(SIG_SETMASK, &s.saved_mask, nullptr);
  s.restore_mask = false;
  if (s.saved_slack > 0)
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(s.saved_slack), 0, 0, 0);
  s.saved_slack = 0;
  for (auto &[pid, t] : s.tracees)
    for (int fd : {t.status_fd, t.stat_fd, t.schedstat_fd, t.syscall_fd})
      if (fd >= 0)
        ::close(fd);
  s.tracees.clear();
  s.held.clear();
  return out;
}

std::string unavailable() {
  launch l;
  if (!prepare(l))
    return std::string("pipe: ") + strerror(errno);
  static volatile int probe = 0x5ca1ab1e;
  // Its stops and its end wake the wait below (SIGCHLD, blocked until
  // then), instead of a look every 100 us.
  sigset_t chld, mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &mask);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    int e = child_side(l);
    if (e != 0)
      _exit(e);
    // Stopped at by the filter: a call to itself that does nothing.
    kill(getpid(), 0);
    _exit(probe == 0x5ca1ab1e ? 0 : 100);
  }
  if (pid < 0) {
    int e = errno;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return std::string("fork: ") + strerror(e);
  }
  ::close(l.go_read);
  std::string why;
  if (ptrace_call(PTRACE_SEIZE, pid, 0, ptrace_options) != 0)
    why = std::string("ptrace: ") + strerror(errno);
  else if (write(l.go_write, "g", 1) != 1)
    why = std::string("write: ") + strerror(errno);
  ::close(l.go_write);
  bool stopped_in_call = false, read_memory = false;
  double end = clock_now() + 5;
  for (;;) {
    int status;
    pid_t got = waitpid(pid, &status, __WALL | WNOHANG);
    if (got == 0) {
      if (clock_now() > end) {
        kill(pid, SIGKILL);
        why = why.empty() ? "the traced child did not end" : why;
        end = clock_now() + 5;
      }
      struct timespec ts = {0, 100000000};
      sigtimedwait(&chld, nullptr, &ts);
      continue;
    }
    if (got < 0)
      break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (why.empty() && WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 100)
        why = std::string("seccomp: ") + strerror(WEXITSTATUS(status));
      break;
    }
    bool entry = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP && (status >> 16) == PTRACE_EVENT_SECCOMP;
    if (entry) {
      struct __ptrace_syscall_info info {};
      if (ptrace_call(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, reinterpret_cast<unsigned long>(&info)) <= 0)
        why = std::string("PTRACE_GET_SYSCALL_INFO: ") + strerror(errno);
      stopped_in_call = true;
      std::string b = peek(pid, reinterpret_cast<unsigned long long>(&probe), sizeof probe);
      read_memory = b.size() == sizeof probe;
      if (!read_memory && why.empty())
        why = std::string("process_vm_readv: ") + strerror(errno);
      ptrace_call(PTRACE_SYSCALL, pid, 0, 0);
      continue;
    }
    // A signal-delivery stop gives its signal back; any other stop goes on.
    bool delivery = WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != (SIGTRAP | 0x80);
    ptrace_call(PTRACE_CONT, pid, 0, static_cast<unsigned long>(delivery ? WSTOPSIG(status) : 0));
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (why.empty() && !stopped_in_call)
    why = "the seccomp filter did not stop the child";
  return why;
}

} // namespace tracer
