// Starting a program. See spawn.h.
//
// Between fork and exec the child does only what is safe there: no memory
// is allocated and nothing is printed. Whatever fails is written, as a step
// and an errno, into a close-on-exec pipe; the parent reads that pipe to its
// end, which comes either with the report or with a successful exec.
//
// A program is started as the C library's posix_spawn starts one: a child
// that shares the parent's memory, on a stack of its own, while the parent
// waits for its exec or _exit (CLONE_VM | CLONE_VFORK). A fork would copy
// the parent's page tables only for the exec to throw them away, and a test
// process is large. So the child writes nothing of the parent's but errno
// (the calling thread's, restored after) and changes credentials by plain
// system calls. A spawn_call body, or a before_exec hook, may do anything:
// those children are forked.

#include "spawn.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Code on the child's stack, which AddressSanitizer does not know: it would
// poison that stack's shadow, which is the parent's, and warn on _exit.
#define CHILD_CODE __attribute__((no_sanitize_address))
#define FORGET_STACK(at, size) __asan_unpoison_memory_region(at, size)
#else
#define CHILD_CODE
#define FORGET_STACK(at, size)
#endif

namespace sandbox {

namespace {

// The steps of the child, by the index it reports.
const char *const steps[] = {"sigaction", "setpgid",   "open /dev/null", "dup2",        "close_range",
                             "chdir",     "setresuid", "prctl",          "before_exec", "exec"};
enum step { s_sigaction, s_setpgid, s_devnull, s_dup2, s_close, s_chdir, s_uid, s_prctl, s_hook, s_exec };

struct report {
  int step;
  int error;
};

// The child's last word before _exit: which step failed, and why.
[[noreturn]] CHILD_CODE void fail(int gate, int at) {
  report r = {at, errno};
  [[maybe_unused]] ssize_t w = write(gate, &r, sizeof r);
  _exit(127);
}

// A descriptor above standard error, so that putting the child's streams in
// place never overwrites it. Close-on-exec either way.
int above_stderr(int fd) {
  if (fd < 0 || fd > 2)
    return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

void close_all(std::vector<int> &fds) {
  for (int &fd : fds)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
}

// Closes every descriptor from `from` up, but those in `keep` (sorted).
CHILD_CODE int close_from(int from, const std::vector<int> &keep) {
  unsigned lo = static_cast<unsigned>(from);
  for (int k : keep) {
    if (k < from || static_cast<unsigned>(k) < lo)
      continue;
    if (static_cast<unsigned>(k) > lo && close_range(lo, static_cast<unsigned>(k) - 1, 0) != 0)
      return -1;
    lo = static_cast<unsigned>(k) + 1;
  }
  return close_range(lo, UINT_MAX, 0);
}

// Where one stream of the child goes: its end for the child, and the
// parent's end where there is one.
struct stream {
  int child = -1, parent = -1;
};

// Opens a stream; on failure sets `failed` and returns false.
bool open_stream(sink to, const std::string &path, const spawn_options &o, stream &s, std::string &failed) {
  switch (to) {
  case sink::null:
  case sink::same_as_stdout:
    s.child = open("/dev/null", O_WRONLY | O_CLOEXEC);
    failed = "open /dev/null";
    break;
  case sink::pty: {
    if (openpty(&s.parent, &s.child, nullptr, nullptr, nullptr) != 0) {
      failed = "openpty";
      return false;
    }
    // Raw: the bytes arrive as written, with no "\r\n" for "\n".
    struct termios t;
    if (tcgetattr(s.child, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(s.child, TCSANOW, &t);
    }
    fcntl(s.parent, F_SETFD, FD_CLOEXEC);
    fcntl(s.child, F_SETFD, FD_CLOEXEC);
    break;
  }
  case sink::pipe: {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      failed = "pipe";
      return false;
    }
    s.parent = fds[0];
    s.child = fds[1];
    break;
  }
  case sink::file:
    s.child = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, o.file_mode);
    failed = "open " + path;
    // The program may reopen or replace it under its own uid.
    if (s.child >= 0 && o.uid && *o.uid != geteuid() && fchown(s.child, *o.uid, *o.uid) != 0) {
      failed = "fchown " + path;
      int e = errno;
      close(s.child);
      s.child = -1;
      errno = e;
      return false;
    }
    break;
  }
  if (s.child < 0)
    return false;
  failed.clear();
  if (s.parent >= 0)
    fcntl(s.parent, F_SETFL, O_NONBLOCK);
  s.parent = above_stderr(s.parent);
  s.child = above_stderr(s.child);
  return true;
}

// Puts `fd` at `target`, without close-on-exec.
CHILD_CODE bool place(int fd, int target) {
  if (fd == target)
    return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// Everything in the child up to the exec or the body; returns only on
// success, else reports and ends.
// Every signal is blocked on entry (the parent blocked them all before the
// clone or fork): no handler of the parent's runs here, on its memory.
CHILD_CODE void child_setup(const spawn_options &o, pid_t parent, int gate, int out, int err,
                            const std::vector<int> &keep) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIGKILL, SIGSTOP and the C library's own two refuse. Those two are sent
  // only to the parent's threads, by their thread ids: none is ours.
  for (int sig = 1; sig < NSIG; sig++)
    sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : o.ignore)
    if (sigaction(sig, &ign, nullptr) != 0)
      fail(gate, s_sigaction);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setpgid(0, o.group) != 0)
    fail(gate, s_setpgid);
  int in = o.stdin_from_stdout && o.stdout_to == sink::pty ? out : open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail(gate, s_devnull);
  if (!place(in, 0) || !place(out, 1) || !place(err, 2))
    fail(gate, s_dup2);
  if (close_from(3, keep) != 0) {
    // Before Linux 5.9: one at a time, as far as descriptors usually go.
    for (int fd = 3; fd < 1024; fd++)
      if (!std::binary_search(keep.begin(), keep.end(), fd))
        close(fd);
  }
  // Kept descriptors reach the program.
  for (int fd : o.keep_fds)
    fcntl(fd, F_SETFD, 0);
  if (o.umask)
    umask(*o.umask);
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
    fail(gate, s_chdir);
  if (o.uid) {
    int e = become(*o.uid);
    if (e != 0) {
      errno = e;
      fail(gate, s_uid);
    }
  }
  if (o.die_with_parent) {
    // A change of credentials clears the death signal: it comes after.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      fail(gate, s_prctl);
    // The parent may have ended before the prctl: nobody is left to tell.
    if (getppid() != parent)
      _exit(126);
  }
}

// What the child is given: all of it made before it starts.
struct plan {
  const spawn_options &o;
  pid_t parent;
  int gate[2];
  int out, err;
  const std::vector<int> &keep;
  const std::function<void(int gate)> &body;
};

[[noreturn]] CHILD_CODE void run_child(const plan &p) {
  close(p.gate[0]);
  child_setup(p.o, p.parent, p.gate[1], p.out, p.err, p.keep);
  p.body(p.gate[1]);
  _exit(127);
}

CHILD_CODE int clone_entry(void *p) { run_child(*static_cast<const plan *>(p)); }

// The signal mask of the calling thread, by the system call: the C
// library's wrapper leaves its own two signals unblocked.
void set_mask(const sigset_t *to, sigset_t *old) { syscall(SYS_rt_sigprocmask, SIG_SETMASK, to, old, NSIG / 8); }

// Starts the child, forked or sharing this memory until its exec: the pid,
// or -1 and errno.
pid_t launch(const plan &p, bool share_memory, size_t args) {
  // Not posix_spawn: it cannot change the uid, set a death signal or umask, nor run a hook.
  void *stack = MAP_FAILED;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // For execvp's copy of PATH and argument vector, and the calls before.
  const char *path = getenv("PATH");
  size_t size = (size_t{64} * 1024 + (args + 2) * sizeof(char *) + (path ? strlen(path) : 0) + page - 1) / page * page;
  if (share_memory) {
    // A guard page below it: an overflow faults instead of writing the
    // parent's memory.
    // cppcheck-suppress invalidFunctionArg ; MAP_ANONYMOUS asks for no file: the descriptor is -1
    stack = mmap(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
      return -1;
    if (mprotect(static_cast<char *>(stack) + page, size, PROT_READ | PROT_WRITE) != 0) {
      int e = errno;
      munmap(stack, size + page);
      errno = e;
      return -1;
    }
  }
  sigset_t all, old;
  sigfillset(&all);
  set_mask(&all, &old);
  pid_t pid;
  if (share_memory) {
    pid = clone(clone_entry, static_cast<char *>(stack) + page + size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                const_cast<plan *>(&p));
  } else {
    pid = fork();
    if (pid == 0)
      run_child(p);
  }
  int e = errno;
  set_mask(&old, nullptr);
  if (stack != MAP_FAILED) {
    // What instrumented code marked on it would stay marked for the next
    // mapping there (a shared memory segment) to trip on.
    FORGET_STACK(stack, size + page);
    munmap(stack, size + page);
  }
  errno = e;
  return pid;
}

// The caller's errno, as it was: a child sharing this memory writes the
// calling thread's.
struct errno_kept {
  int saved = errno;
  errno_kept() = default;
  errno_kept(const errno_kept &) = delete;
  errno_kept &operator=(const errno_kept &) = delete;
  ~errno_kept() { errno = saved; }
};

// The part common to spawn and spawn_call: `body` runs in the child after
// its setup, and does not return. It runs in memory shared with this
// process when `share_memory`: then it only execs.
child start(const spawn_options &o, const std::function<void(int gate)> &body, bool share_memory) {
  errno_kept kept;
  child c;
  stream out, err;
  if (!open_stream(o.stdout_to, o.stdout_file, o, out, c.failed)) {
    c.error = errno;
    return c;
  }
  if (o.stderr_to == sink::same_as_stdout) {
    err.child = out.child;
  } else if (!open_stream(o.stderr_to, o.stderr_file, o, err, c.failed)) {
    c.error = errno;
    std::vector<int> fds = {out.child, out.parent};
    close_all(fds);
    return c;
  }
  std::vector<int> ours = {out.child, out.parent, err.parent};
  if (err.child != out.child)
    ours.push_back(err.child);
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    c.failed = "pipe";
    c.error = errno;
    close_all(ours);
    return c;
  }
  gate[0] = above_stderr(gate[0]);
  gate[1] = above_stderr(gate[1]);
  std::vector<int> keep = o.keep_fds;
  keep.push_back(gate[1]);
  std::sort(keep.begin(), keep.end());

  plan p{o, getpid(), {gate[0], gate[1]}, out.child, err.child, keep, body};
  pid_t pid = launch(p, share_memory, o.argv.size());
  int fork_error = errno;
  close(gate[1]);
  close(out.child);
  if (err.child != out.child)
    close(err.child);
  if (pid < 0) {
    close(gate[0]);
    std::vector<int> fds = {out.parent, err.parent};
    close_all(fds);
    c.failed = share_memory ? "clone" : "fork";
    c.error = fork_error;
    return c;
  }
  // Both sides set the group, so it exists whichever runs first.
  setpgid(pid, o.group != 0 ? o.group : pid);
  report r{};
  ssize_t got;
  while ((got = read(gate[0], &r, sizeof r)) < 0 && errno == EINTR)
    continue;
  close(gate[0]);
  if (got == static_cast<ssize_t>(sizeof r)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
      continue;
    std::vector<int> fds = {out.parent, err.parent};
    close_all(fds);
    c.failed = r.step >= 0 && r.step <= s_exec ? steps[r.step] : "?";
    c.error = r.error;
    return c;
  }
  c.pid = pid;
  c.out = out.parent;
  c.err = err.parent;
  return c;
}

} // namespace

std::string child::why() const { return ok() ? "" : failed + ": " + strerror(error); }

child spawn(const spawn_options &o) {
  // Built before the fork: the child only execs.
  std::vector<char *> argv;
  argv.reserve(o.argv.size() + 1);
  for (const auto &a : o.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const char *file = o.file.empty() ? (o.argv.empty() ? "" : o.argv[0].c_str()) : o.file.c_str();
  // A hook may allocate or set the environment (setenv): on this memory,
  // that would be the parent's.
  return start(
      o,
      [&](int gate) CHILD_CODE {
        if (o.before_exec) {
          int e = o.before_exec();
          if (e != 0) {
            errno = e;
            fail(gate, s_hook);
          }
        }
        if (o.search_path)
          execvp(file, argv.data());
        else
          execv(file, argv.data());
        fail(gate, s_exec);
      },
      !o.before_exec);
}

child spawn_call(const spawn_options &o, const std::function<int()> &body) {
  return start(
      o,
      [&](int gate) {
        // The parent returns now: the child runs.
        close(gate);
        _exit(body());
      },
      false);
}

CHILD_CODE int become(uid_t id) {
  if (getuid() == id && geteuid() == id)
    return 0;
  // The system calls, not the C library's wrappers: those change every
  // thread of a threaded process, and a child sharing the parent's memory
  // takes the parent's threads for its own. Here only the calling thread
  // changes, which is all a child has.
  // Without CAP_SETGID, setgroups fails; then there are none to drop.
  if (syscall(SYS_setgroups, 0, nullptr) != 0 && errno != EPERM)
    return errno;
  if (syscall(SYS_setresgid, id, id, id) != 0 || syscall(SYS_setresuid, id, id, id) != 0)
    return errno;
  return 0;
}

std::optional<int> call_as(uid_t uid, const std::function<int()> &fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  spawn_options o;
  o.uid = uid;
  o.keep_fds = {fds[1]};
  child c = spawn_call(o, [&] {
    int r = fn();
    [[maybe_unused]] ssize_t w = write(fds[1], &r, sizeof r);
    return 0;
  });
  close(fds[1]);
  int r = -1;
  ssize_t got = c.ok() ? read(fds[0], &r, sizeof r) : 0;
  close(fds[0]);
  if (c.ok())
    while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR)
      continue;
  if (got != static_cast<ssize_t>(sizeof r))
    return std::nullopt;
  return r;
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

} // namespace sandbox
