// What every part of the benchmark shares. See children.h.

#include "children.h"

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/procfs.h"
#include "sandbox/status.h"

namespace bench {

extern const std::string bin = LAB_BIN;
extern const std::string floors = BENCH_FLOORS;

// The run's directory. Every file in it has a fixed name, so that the signal
// handler can remove them all with calls that are safe there.
char tmp[256];

namespace {
const char *const files[] = {
    "src",      "dst",       "small",          "small.copy",      "strace.out",     "strace.err",
    "run/fifo", "run/empty", "run/empty.copy", "pingpong.strace", "pingpong.tracer"};

} // namespace

void remove_tmp() {
  if (tmp[0] == '\0' || chdir(tmp) != 0)
    return;
  for (const char *f : files)
    unlink(f);
  rmdir("run");
  if (chdir("/") == 0)
    rmdir(tmp);
}

// The children now running. Each leads its own process group (sigself
// signals its whole group, and forkcopy's child joins its parent's), so a
// Ctrl-C at the benchmark's terminal does not reach them: the handler kills
// the groups, or a forkcopy child would go on writing into the removed
// directory.
namespace {
volatile pid_t live[64];
} // namespace
extern const int caught[4] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void on_signal(int sig) {
  for (auto &p : live)
    if (p > 0)
      kill(-p, SIGKILL);
  remove_tmp();
  _exit(128 + sig);
}

// One shared page: a child writes the time just before its execve there, so
// that a start-up figure runs from exec to exit and leaves out fork.
struct timespec *stamp;

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

namespace {
double stamped() { return static_cast<double>(stamp->tv_sec) + static_cast<double>(stamp->tv_nsec) * 1e-9; }

} // namespace

namespace {

// Runs `start` with the caught signals blocked until the handler knows the
// child it returns, so that none comes in between.
pid_t known(const std::function<pid_t()> &start) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : caught)
    sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  pid_t pid = start();
  if (pid > 0)
    for (auto &p : live)
      if (p == 0) {
        p = pid;
        break;
      }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

} // namespace

// Starts a child through the sandbox, which gives it a group of its own and
// the default signal state: a program, or `body` in a forked copy of the
// benchmark. If the benchmark dies some other way, the kernel kills the
// child (though not a child the child forks in turn). The child's pid, or
// -1.
pid_t start_child(const sandbox::spawn_options &o, const std::function<int()> &body) {
  return known([&] {
    sandbox::child c = body ? sandbox::spawn_call(o, body) : sandbox::spawn(o);
    return c.ok() ? c.pid : -1;
  });
}

// --- a timed start ---
//
// A forked child is a copy of the benchmark, and its execve first tears down
// that copy: page tables and page references by the thousand, which would
// count as start-up, alike for a program and its floor, and bring every
// ratio closer to 1. So a timed program starts as posix_spawn starts one:
// the child borrows this process's memory until its exec (CLONE_VM), and
// this process waits meanwhile (CLONE_VFORK). Its exec only lets go of the
// memory. The child makes system calls alone, on a stack of its own, with
// everything built beforehand.

namespace {

struct timed_exec {
  const char *path;
  char *const *argv;
  char *const *envp;
  const char *dir; // nullptr: stays here
  int null_fd;
};

int exec_child(void *arg) {
  const auto *t = static_cast<const timed_exec *>(arg);
  // Without CLONE_SIGHAND the dispositions are the child's own copy: the
  // benchmark's handlers go before the mask opens.
  setpgid(0, 0);
  for (int sig : caught)
    signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int fd = 0; fd <= 2; fd++)
    dup2(t->null_fd, fd);
  close_range(3, ~0U, 0);
  if (t->dir != nullptr && chdir(t->dir) != 0)
    _exit(127);
  clock_gettime(CLOCK_MONOTONIC, stamp);
  execve(t->path, t->argv, t->envp);
  _exit(127);
}

alignas(16) char exec_stack[64 * 1024];

pid_t start_timed(const std::vector<std::string> &argv, const char *dir) {
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || argv.empty()) {
    if (null_fd >= 0)
      close(null_fd);
    return -1;
  }
  timed_exec t{argv[0].c_str(), args.data(), environ, dir, null_fd};
  pid_t pid =
      known([&] { return clone(exec_child, exec_stack + sizeof exec_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &t); });
  close(null_fd);
  return pid;
}

} // namespace

// The wait status, or -1.
int wait_child(pid_t pid) {
  int ws = -1;
  if (pid <= 0)
    return -1;
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) {
      ws = -1;
      break;
    }
  for (auto &p : live)
    if (p == pid)
      p = 0;
  return ws;
}

// Starts a program with /dev/null for its three streams: timed, or with
// `trace` through the sandbox, stopping at its exec for a ptrace parent.
pid_t spawn(const std::vector<std::string> &argv, const char *dir, bool trace) {
  if (!trace)
    return start_timed(argv, dir);
  return start_child({.argv = argv, .cwd = dir != nullptr ? dir : "", .before_exec = [] {
                        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
                        clock_gettime(CLOCK_MONOTONIC, stamp);
                        return 0;
                      }});
}

outcome reap(pid_t pid) {
  outcome o;
  o.status = wait_child(pid);
  o.secs = now() - stamped();
  return o;
}

void in_turn(int pair, const std::function<void(bool program)> &one) {
  one(pair % 2 == 0);
  one(pair % 2 != 0);
}

outcome run(const std::vector<std::string> &argv, const char *dir) { return reap(spawn(argv, dir)); }

bool exited0(int ws) { return ws != -1 && sandbox::status::from_wait(ws) == sandbox::status::exit_code(0); }

std::string describe(int ws) {
  if (ws == -1)
    return "not started";
  sandbox::status st = sandbox::status::from_wait(ws);
  if (st.how == sandbox::status::signaled)
    return "killed by " + sandbox::signal_description(st.code);
  return sandbox::wait_status_text(ws);
}

namespace {
long vm_hwm(pid_t pid) {
  auto kib = sandbox::status_field(pid, "VmHWM");
  return kib ? strtol(kib->c_str(), nullptr, 10) : -1;
}
} // namespace

// The program's own peak resident set, in KiB. wait4's ru_maxrss cannot give
// it: execve folds the high-water mark of the image it replaces into the
// figure, and that image is the forked copy of this benchmark. So the child
// runs under ptrace, and at its exit stop, while its memory still exists,
// /proc shows the peak of the new image alone.
// `beside`, when given, runs once the program runs, and makes what it
// waits for happen: its partner, its clients, the signal that ends it.
long peak_kib(const std::vector<std::string> &argv, const char *dir, const std::function<void(pid_t)> &beside) {
  pid_t pid = spawn(argv, dir, true);
  int ws;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFSTOPPED(ws)) { // no exec, no stop
    wait_child(pid);
    return -1;
  }
  // ptrace takes its options and the signal to pass on in the pointer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  long kib = -1;
  int sig = 0;
  bool first = true;
  for (;;) {
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void *>(static_cast<long>(sig))); // NOLINT(performance-no-int-to-ptr)
    if (first && beside)
      beside(pid);
    first = false;
    if (waitpid(pid, &ws, 0) != pid || !WIFSTOPPED(ws))
      break;
    sig = WSTOPSIG(ws);
    if (ws >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kib = vm_hwm(pid);
      sig = 0;
    }
  }
  wait_child(pid);
  return kib;
}

void show_goals(benchmark::State &state, const std::vector<goal> &goals) {
  std::string label;
  for (const goal &g : goals) {
    double v = state.counters[g.counter];
    bool met = g.at_most ? v <= g.limit : v >= g.limit;
    char text[128];
    (void)snprintf(text, sizeof text, "%s%s %.2f %s %g %s", label.empty() ? "goal: " : ", ", g.counter, v,
                   g.at_most ? "<=" : ">=", g.limit, met ? "met" : "MISSED");
    label += text;
  }
  state.SetLabel(label);
}

// Where the loader, the stack and the C library's pages land moves from run
// to run, and the peak with it by a few dozen pages: the median of several
// runs.
long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() || v.front() < 0 ? -1 : v[v.size() / 2];
}

} // namespace bench
