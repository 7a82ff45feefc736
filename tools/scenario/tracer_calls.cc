// The calls the tracer stops at, their filter, and their text. See
// tracer_calls.h.

#include "tracer_calls.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sandbox/status.h"
#include "sandbox/sysv.h"

namespace tracer {

namespace {

// Every call the filter stops at. The loader's opens of absolute paths stop
// too, but the tracer lets them go at once.
const call_info calls[] = {
    {SYS_write, "write", false, false},
    {SYS_writev, "writev", false, false},
    {SYS_semget, "semget", false, true},
#ifdef SYS_semop
    {SYS_semop, "semop", true, true},
#endif
    {SYS_semtimedop, "semtimedop", true, true},
    {SYS_semctl, "semctl", false, true},
    {SYS_shmget, "shmget", false, true},
    {SYS_shmat, "shmat", false, true},
    {SYS_shmdt, "shmdt", false, true},
    {SYS_shmctl, "shmctl", false, true},
    {SYS_msgget, "msgget", false, true},
    {SYS_msgsnd, "msgsnd", true, true},
    {SYS_msgrcv, "msgrcv", true, true},
    {SYS_msgctl, "msgctl", false, true},
#ifdef SYS_mknod
    {SYS_mknod, "mknod", false, false},
#endif
    {SYS_mknodat, "mknodat", false, false},
#ifdef SYS_open
    {SYS_open, "open", true, false},
#endif
#ifdef SYS_creat
    {SYS_creat, "creat", true, false},
#endif
    {SYS_openat, "openat", true, false},
    {SYS_kill, "kill", false, false},
    {SYS_tkill, "tkill", false, false},
    {SYS_tgkill, "tgkill", false, false},
    {SYS_wait4, "wait4", true, false},
    {SYS_waitid, "waitid", true, false},
#ifdef SYS_pause
    {SYS_pause, "pause", true, false},
#endif
    {SYS_rt_sigsuspend, "rt_sigsuspend", true, false},
    {SYS_nanosleep, "nanosleep", true, false},
    {SYS_clock_nanosleep, "clock_nanosleep", true, false},
    {SYS_setpriority, "setpriority", false, false},
    {SYS_execve, "execve", false, false},
    {SYS_execveat, "execveat", false, false},
    // A person's own programs: pipes and POSIX message queues.
    {SYS_pipe2, "pipe2", false, false},
#ifdef SYS_pipe
    {SYS_pipe, "pipe", false, false},
#endif
    {SYS_mq_open, "mq_open", false, false},
    {SYS_mq_unlink, "mq_unlink", false, false},
    {SYS_mq_timedsend, "mq_timedsend", true, false},
    {SYS_mq_timedreceive, "mq_timedreceive", true, false},
    // Reads, and writes to other descriptors than 1 and 2, only in the
    // filter for every descriptor (build_filter(true)): a person's pipes.
    {SYS_read, "read", true, false},
    {SYS_readv, "readv", true, false},
};

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
// Elsewhere the filter stops nothing: the runner's probe finds that it
// cannot trace, and samples.
constexpr unsigned native_arch = 0;
#endif

sock_filter statement(unsigned short code, unsigned k) { return {code, 0, 0, k}; }
sock_filter jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) { return {code, yes, no, k}; }

std::string hex(unsigned long long x) {
  char buf[32];
  (void)snprintf(buf, sizeof buf, "%#llx", x);
  return buf;
}

std::string number(long long x) { return std::to_string(x); }

std::string pointer(unsigned long long p) { return p ? hex(p) : "NULL"; }

// A mode's permission bits in octal, as strace writes them.
std::string octal(unsigned long long mode) {
  char buf[32];
  (void)snprintf(buf, sizeof buf, "0%llo", mode & 07777);
  return buf;
}

std::string ipc_flags(unsigned long long flags) {
  std::string s;
  if (flags & IPC_CREAT)
    s += "IPC_CREAT|";
  if (flags & IPC_EXCL)
    s += "IPC_EXCL|";
  if (flags & IPC_NOWAIT)
    s += "IPC_NOWAIT|";
  return s + octal(flags & 0777);
}

std::string ipc_key(unsigned long long key) {
  return static_cast<key_t>(key) == IPC_PRIVATE ? "IPC_PRIVATE" : number(static_cast<key_t>(key));
}

std::string ipc_command(unsigned long long cmd) {
  static const struct {
    int cmd;
    const char *name;
  } names[] = {{IPC_RMID, "IPC_RMID"}, {IPC_SET, "IPC_SET"},   {IPC_STAT, "IPC_STAT"},    {IPC_INFO, "IPC_INFO"},
               {GETPID, "GETPID"},     {GETVAL, "GETVAL"},     {GETALL, "GETALL"},        {GETNCNT, "GETNCNT"},
               {GETZCNT, "GETZCNT"},   {SETVAL, "SETVAL"},     {SETALL, "SETALL"},        {SEM_STAT, "SEM_STAT"},
               {SEM_INFO, "SEM_INFO"}, {SHM_LOCK, "SHM_LOCK"}, {SHM_UNLOCK, "SHM_UNLOCK"}};
  // The C library may add IPC_64 (0x100) to ask for the 64-bit records.
  int c = static_cast<int>(cmd & 0xff);
  for (const auto &n : names)
    if (n.cmd == c)
      return n.name;
  return number(c);
}

std::string open_flags(unsigned long long flags) {
  std::string s;
  switch (flags & O_ACCMODE) {
  case O_RDONLY:
    s = "O_RDONLY";
    break;
  case O_WRONLY:
    s = "O_WRONLY";
    break;
  default:
    s = "O_RDWR";
  }
  static const struct {
    unsigned long long bit;
    const char *name;
  } bits[] = {{O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
              {O_APPEND, "O_APPEND"},       {O_NONBLOCK, "O_NONBLOCK"}, {O_CLOEXEC, "O_CLOEXEC"},
              {O_DIRECTORY, "O_DIRECTORY"}, {O_NOCTTY, "O_NOCTTY"}};
  for (const auto &b : bits)
    if (flags & b.bit)
      s += std::string("|") + b.name;
  return s;
}

std::string dir_fd(unsigned long long fd) {
  return static_cast<int>(fd) == AT_FDCWD ? "AT_FDCWD" : number(static_cast<int>(fd));
}

std::string file_type(unsigned long long mode) {
  switch (mode & S_IFMT) {
  case S_IFIFO:
    return "S_IFIFO|";
  case S_IFREG:
    return "S_IFREG|";
  case S_IFCHR:
    return "S_IFCHR|";
  case S_IFBLK:
    return "S_IFBLK|";
  default:
    return "";
  }
}

std::string timespec_at(pid_t pid, unsigned long long addr) {
  if (!addr)
    return "NULL";
  std::string b = peek(pid, addr, sizeof(struct timespec));
  if (b.size() != sizeof(struct timespec))
    return hex(addr);
  struct timespec ts;
  memcpy(&ts, b.data(), sizeof ts);
  return "{tv_sec=" + number(ts.tv_sec) + ", tv_nsec=" + number(ts.tv_nsec) + "}";
}

// semop's operations, as the array strace shows.
std::string operations(pid_t pid, unsigned long long addr, unsigned long long n) {
  if (n > 64)
    return hex(addr);
  std::string b = peek(pid, addr, n * sizeof(struct sembuf));
  if (b.size() != n * sizeof(struct sembuf))
    return hex(addr);
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    struct sembuf op;
    memcpy(&op, b.data() + i * sizeof op, sizeof op);
    std::string flags;
    if (op.sem_flg & SEM_UNDO)
      flags += "SEM_UNDO";
    if (op.sem_flg & IPC_NOWAIT)
      flags += std::string(flags.empty() ? "" : "|") + "IPC_NOWAIT";
    s += std::string(i ? ", " : "") + "{sem_num=" + number(op.sem_num) + ", sem_op=" + number(op.sem_op) +
         ", sem_flg=" + (flags.empty() ? "0" : flags) + "}";
  }
  return s + "]";
}

// An array of n unsigned shorts (GETALL, SETALL).
std::string shorts(pid_t pid, unsigned long long addr, size_t n) {
  std::string b = peek(pid, addr, n * sizeof(unsigned short));
  if (n == 0 || b.size() != n * sizeof(unsigned short))
    return hex(addr);
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    unsigned short v;
    memcpy(&v, b.data() + i * sizeof v, sizeof v);
    s += std::string(i ? ", " : "") + number(v);
  }
  return s + "]";
}

size_t semaphores_in(int id) {
  auto st = sandbox::sem_stat(id);
  return st ? st->sem_nsems : 0;
}

// A message record: its type and its bytes.
std::string message(pid_t pid, unsigned long long addr, size_t n) {
  std::string b = peek(pid, addr, sizeof(long) + n);
  if (b.size() < sizeof(long))
    return hex(addr);
  long type;
  memcpy(&type, b.data(), sizeof type);
  return "{" + number(type) + ", " + quoted(b.substr(sizeof(long), n), 32) + "}";
}

std::string argv_at(pid_t pid, unsigned long long addr, std::vector<std::string> &out) {
  out.clear();
  std::string s = "[";
  for (size_t i = 0; i < 64; i++) {
    std::string p = peek(pid, addr + i * sizeof(unsigned long long), sizeof(unsigned long long));
    if (p.size() != sizeof(unsigned long long))
      break;
    unsigned long long a;
    memcpy(&a, p.data(), sizeof a);
    if (!a)
      break;
    out.push_back(peek_string(pid, a));
    s += std::string(i ? ", " : "") + quoted(out.back());
  }
  return s + "]";
}

std::string wait_status_at(pid_t pid, unsigned long long addr, long result) {
  if (!addr)
    return "NULL";
  if (result <= 0)
    return hex(addr);
  std::string b = peek(pid, addr, sizeof(int));
  if (b.size() != sizeof(int))
    return hex(addr);
  int ws;
  memcpy(&ws, b.data(), sizeof ws);
  if (WIFEXITED(ws))
    return "[{WIFEXITED(s) && WEXITSTATUS(s) == " + number(WEXITSTATUS(ws)) + "}]";
  if (WIFSIGNALED(ws))
    return "[{WIFSIGNALED(s) && WTERMSIG(s) == " + signal_text(WTERMSIG(ws)) + "}]";
  return "[" + hex(static_cast<unsigned>(ws)) + "]";
}

} // namespace

const call_info *info_of(long nr) {
  for (const auto &c : calls)
    if (c.nr == nr)
      return &c;
  return nullptr;
}

long number_of(const std::string &name) {
  for (const auto &c : calls)
    if (name == c.name)
      return c.nr;
  return -1;
}

std::vector<sock_filter> build_filter(bool every_descriptor) {
  // The layout: the architecture, the number, a jump to TRACE per call, the
  // two writes' jumps to the descriptor test; ALLOW; the descriptor test;
  // TRACE.
  std::vector<long> traced;
  for (const auto &c : calls)
    if (c.nr != SYS_write && c.nr != SYS_writev && (every_descriptor || (c.nr != SYS_read && c.nr != SYS_readv)))
      traced.push_back(c.nr);
#if defined(__x86_64__)
  const size_t head = 4; // x32 calls set bit 30 of the number: let them be
#else
  const size_t head = 3;
#endif
  const size_t allow = head + traced.size() + 2;
  const size_t fd_test = allow + 1;
  const size_t trace = fd_test + 4;
  auto to = [](size_t from, size_t target) { return static_cast<unsigned char>(target - from - 1); };
  std::vector<sock_filter> f;
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, to(1, allow)));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, to(3, allow), 0));
#endif
  for (long nr : traced)
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), to(f.size(), trace), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, to(f.size(), fd_test), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, to(f.size(), fd_test), 0));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // The descriptor is an int: its low word, first on a little-endian machine.
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 1, to(f.size(), trace), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 2, to(f.size(), trace), 0));
  // Every descriptor: the test above jumps to TRACE whatever it finds.
  if (every_descriptor)
    f.back() = jump(BPF_JMP | BPF_JEQ | BPF_K, 2, to(f.size() - 1, trace), to(f.size() - 1, trace));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  return f;
}

std::string peek(pid_t pid, unsigned long long addr, size_t n) {
  std::string b(n, '\0');
  if (n == 0)
    return b;
  struct iovec local = {b.data(), n};
  struct iovec remote = {reinterpret_cast<void *>(addr), n}; // NOLINT(performance-no-int-to-ptr)
  ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  b.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return b;
}

std::string peek_string(pid_t pid, unsigned long long addr, size_t max) {
  std::string s;
  // A page at a time: the string may end just before an unmapped page.
  while (s.size() < max) {
    size_t chunk = 4096 - ((addr + s.size()) % 4096);
    std::string b = peek(pid, addr + s.size(), std::min(chunk, max - s.size()));
    if (b.empty())
      break;
    size_t nul = b.find('\0');
    s += b.substr(0, nul);
    if (nul != std::string::npos)
      break;
  }
  return s;
}

std::string link_target(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string quoted(const std::string &bytes, size_t limit) {
  std::string s = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n')
      s += "\\n";
    else if (c == '\t')
      s += "\\t";
    else if (c == '"' || c == '\\')
      s += std::string("\\") + static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f)
      s += static_cast<char>(c);
    else {
      char buf[8];
      (void)snprintf(buf, sizeof buf, "\\%o", c);
      s += buf;
    }
  }
  s += "\"";
  if (bytes.size() > limit)
    s += "...";
  return s;
}

std::string signal_text(int sig) { return sig == 0 ? "0" : sandbox::signal_name(sig); }

std::string error_text(long error) {
  // The kernel's own codes for a call that a signal interrupted.
  switch (error) {
  case 512:
    return "? ERESTARTSYS (To be restarted if SA_RESTART is set)";
  case 513:
    return "? ERESTARTNOINTR (To be restarted)";
  case 514:
    return "? ERESTARTNOHAND (To be restarted if no handler)";
  case 516:
    return "? ERESTART_RESTARTBLOCK (Interrupted by signal)";
  default:
    break;
  }
  const char *name = strerrorname_np(static_cast<int>(error));
  return std::string("-1 ") + (name ? name : number(error)) + " (" + strerror(static_cast<int>(error)) + ")";
}

std::string command_of(const tracee &t) {
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "";
  if (name == "semctl")
    return ipc_command(t.args[2]);
  if (name == "shmctl" || name == "msgctl")
    return ipc_command(t.args[1]);
  return "";
}

void read_arguments(pid_t pid, tracee &t) {
  const unsigned long long *a = t.args;
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "";
  t.bytes.clear();
  t.path.clear();
  t.detail.clear();
  if (name == "write") {
    // A line is short; a larger write is read up to 64 KiB.
    t.bytes = peek(pid, a[1], std::min<unsigned long long>(a[2], 65536));
    t.detail = number(static_cast<int>(a[0])) + ", %s, " + number(static_cast<long long>(a[2]));
  } else if (name == "writev") {
    size_t n = std::min<unsigned long long>(a[2], 64);
    std::string v = peek(pid, a[1], n * sizeof(struct iovec));
    std::string parts;
    for (size_t i = 0; i * sizeof(struct iovec) < v.size(); i++) {
      struct iovec io;
      memcpy(&io, v.data() + i * sizeof io, sizeof io);
      std::string b = peek(pid, reinterpret_cast<unsigned long long>(io.iov_base), std::min<size_t>(io.iov_len, 65536));
      parts += std::string(i ? ", " : "") + "{iov_base=" + quoted(b) + ", iov_len=" + std::to_string(io.iov_len) + "}";
      t.bytes += b;
    }
    t.detail = number(static_cast<int>(a[0])) + ", [" + parts + "], " + number(static_cast<long long>(a[2]));
  } else if (name == "mq_open" || name == "mq_unlink") {
    t.path = peek_string(pid, a[0], 256);
    t.detail = quoted(t.path);
    if (name == "mq_open")
      t.detail += ", " + open_flags(a[1]);
  } else if (name == "mq_timedsend") {
    t.detail = number(static_cast<int>(a[0])) + ", " +
               quoted(peek(pid, a[1], std::min<unsigned long long>(a[2], 256))) + ", " +
               number(static_cast<long long>(a[2])) + ", " + number(static_cast<int>(a[3]));
  } else if (name == "semget" || name == "shmget") {
    t.detail = ipc_key(a[0]) + ", " + number(static_cast<long long>(a[1])) + ", " + ipc_flags(a[2]);
  } else if (name == "msgget") {
    t.detail = ipc_key(a[0]) + ", " + ipc_flags(a[1]);
  } else if (name == "semop" || name == "semtimedop") {
    t.detail = number(static_cast<int>(a[0])) + ", " + operations(pid, a[1], a[2]) + ", " +
               number(static_cast<long long>(a[2]));
    if (name == "semtimedop")
      t.detail += ", " + timespec_at(pid, a[3]);
  } else if (name == "semctl") {
    int cmd = static_cast<int>(a[2] & 0xff);
    t.detail = number(static_cast<int>(a[0])) + ", " + number(static_cast<int>(a[1])) + ", " + ipc_command(a[2]);
    if (cmd == SETALL)
      t.detail += ", " + shorts(pid, a[3], semaphores_in(static_cast<int>(a[0])));
    else if (cmd == SETVAL)
      t.detail += ", " + number(static_cast<int>(a[3]));
    else if (cmd != IPC_RMID && cmd != GETALL && cmd != GETVAL && cmd != GETPID && cmd != GETNCNT && cmd != GETZCNT)
      t.detail += ", " + pointer(a[3]);
  } else if (name == "shmat") {
    t.detail = number(static_cast<int>(a[0])) + ", " + pointer(a[1]) + ", " + number(static_cast<int>(a[2]));
  } else if (name == "shmdt") {
    t.detail = pointer(a[0]);
  } else if (name == "shmctl" || name == "msgctl") {
    t.detail = number(static_cast<int>(a[0])) + ", " + ipc_command(a[1]) + ", " + pointer(a[2]);
  } else if (name == "msgsnd") {
    t.detail = number(static_cast<int>(a[0])) + ", " + message(pid, a[1], std::min<unsigned long long>(a[2], 256)) +
               ", " + number(static_cast<long long>(a[2])) + ", " + number(static_cast<int>(a[3]));
  } else if (name == "msgrcv" || name == "mq_timedreceive" || name == "read" || name == "readv") {
    // The record or the bytes are filled by the call: shown at its return.
    t.detail = number(static_cast<int>(a[0]));
  } else if (name == "mknod" || name == "mknodat") {
    bool at = name == "mknodat";
    t.path = peek_string(pid, a[at ? 1 : 0]);
    unsigned long long mode = a[at ? 2 : 1];
    t.detail = (at ? dir_fd(a[0]) + ", " : "") + quoted(t.path) + ", " + file_type(mode) + octal(mode) + ", " +
               number(static_cast<long long>(a[at ? 3 : 2]));
  } else if (name == "open" || name == "creat") {
    t.path = peek_string(pid, a[0]);
    t.detail = quoted(t.path) + ", " + (name == "creat" ? octal(a[1]) : open_flags(a[1]));
    if (name == "open" && (a[1] & O_CREAT))
      t.detail += ", " + octal(a[2]);
  } else if (name == "openat") {
    t.path = peek_string(pid, a[1]);
    t.detail = dir_fd(a[0]) + ", " + quoted(t.path) + ", " + open_flags(a[2]);
    if (a[2] & O_CREAT)
      t.detail += ", " + octal(a[3]);
  } else if (name == "kill" || name == "tkill") {
    t.detail = number(static_cast<pid_t>(a[0])) + ", " + signal_text(static_cast<int>(a[1]));
  } else if (name == "tgkill") {
    t.detail = number(static_cast<pid_t>(a[0])) + ", " + number(static_cast<pid_t>(a[1])) + ", " +
               signal_text(static_cast<int>(a[2]));
  } else if (name == "wait4") {
    t.detail = number(static_cast<pid_t>(a[0]));
  } else if (name == "waitid") {
    t.detail = number(static_cast<int>(a[0])) + ", " + number(static_cast<pid_t>(a[1]));
  } else if (name == "rt_sigsuspend") {
    t.detail = pointer(a[0]) + ", " + number(static_cast<long long>(a[1]));
  } else if (name == "nanosleep") {
    t.detail = timespec_at(pid, a[0]) + ", " + pointer(a[1]);
  } else if (name == "clock_nanosleep") {
    t.detail =
        std::string(static_cast<int>(a[0]) == CLOCK_REALTIME ? "CLOCK_REALTIME" : number(static_cast<int>(a[0]))) +
        ", " + number(static_cast<int>(a[1])) + ", " + timespec_at(pid, a[2]) + ", " + pointer(a[3]);
  } else if (name == "setpriority") {
    t.detail = std::string(a[0] == PRIO_PROCESS ? "PRIO_PROCESS" : number(static_cast<int>(a[0]))) + ", " +
               number(static_cast<int>(a[1])) + ", " + number(static_cast<int>(a[2]));
  } else if (name == "execve" || name == "execveat") {
    bool at = name == "execveat";
    t.path = peek_string(pid, a[at ? 1 : 0]);
    t.detail = (at ? dir_fd(a[0]) + ", " : "") + quoted(t.path) + ", " + argv_at(pid, a[at ? 2 : 1], t.argv) + ", " +
               pointer(a[at ? 3 : 2]);
  }
}

std::string call_text(pid_t pid, const tracee &t, long result) {
  const call_info *c = info_of(t.nr);
  std::string name = c ? c->name : "syscall_" + number(t.nr);
  const unsigned long long *a = t.args;
  std::string args = t.detail;
  if (name == "write" || name == "writev") {
    if (name == "write") {
      size_t at = args.find("%s");
      args.replace(at, 2, quoted(t.bytes));
    }
  } else if (name == "semctl" && static_cast<int>(a[2] & 0xff) == GETALL) {
    args += ", " + (result == 0 ? shorts(pid, a[3], semaphores_in(static_cast<int>(a[0]))) : pointer(a[3]));
  } else if (name == "msgrcv") {
    args += ", " + (result >= 0 ? message(pid, a[1], static_cast<size_t>(result)) : pointer(a[1])) + ", " +
            number(static_cast<long long>(a[2])) + ", " + number(static_cast<long long>(a[3])) + ", " +
            (a[4] & MSG_NOERROR ? "MSG_NOERROR" : number(static_cast<int>(a[4])));
  } else if (name == "read") {
    args += ", " +
            (result >= 0 ? quoted(peek(pid, a[1], static_cast<size_t>(std::min(result, 65536L)))) : pointer(a[1])) +
            ", " + number(static_cast<long long>(a[2]));
  } else if (name == "mq_timedreceive") {
    args += ", " +
            (result >= 0 ? quoted(peek(pid, a[1], static_cast<size_t>(std::min(result, 256L)))) : pointer(a[1])) +
            ", " + number(static_cast<long long>(a[2]));
  } else if (name == "pipe2" || name == "pipe") {
    std::string fds = peek(pid, a[0], 2 * sizeof(int));
    int fd[2] = {-1, -1};
    if (result == 0 && fds.size() == sizeof fd)
      memcpy(fd, fds.data(), sizeof fd);
    args = result == 0 ? "[" + number(fd[0]) + ", " + number(fd[1]) + "]" : pointer(a[0]);
    if (name == "pipe2")
      args += ", " + (a[1] & O_CLOEXEC ? std::string("O_CLOEXEC") : number(static_cast<int>(a[1])));
  } else if (name == "wait4") {
    args += ", " + wait_status_at(pid, a[1], result) + ", " + number(static_cast<int>(a[2])) + ", " + pointer(a[3]);
  }
  std::string r;
  if (result < 0 && result >= -4095)
    r = error_text(-result);
  else if (name == "shmat")
    r = hex(static_cast<unsigned long long>(result));
  else
    r = number(result);
  return name + "(" + args + ") = " + r;
}

} // namespace tracer
