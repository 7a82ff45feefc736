// The test harness: spawning, isolation, waiting on kernel state, reading
// objects. See harness.h.

#include "harness.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#ifndef LAB_BIN
#error "LAB_BIN must name the directory of the built programs"
#endif

namespace lab {

namespace {

constexpr uid_t nobody = 65534;
constexpr uid_t second = 65533;

// Whether this process is really root (outside any namespace of ours).
bool root_at_start = geteuid() == 0;

// The pids this test started, so teardown can kill their groups.
std::vector<pid_t> started;

// The directory of the running test, and its copies of the programs.
std::string testdir;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::chrono::steady_clock::time_point deadline(duration d) { return std::chrono::steady_clock::now() + d; }

int ms_left(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<duration>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

status decode(int ws) {
  if (WIFEXITED(ws))
    return status::exit_code(WEXITSTATUS(ws));
  return status::killed_by(WTERMSIG(ws));
}

// Reads what is there without blocking; false once the other end is gone.
bool drain(int fd, std::string &buf) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && errno == EAGAIN;
  }
}

void write_map(const char *file, const std::string &text) {
  int fd = open(file, O_WRONLY);
  if (fd < 0)
    return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

// A private IPC namespace for this test, so the fixed key never collides.
// As root that is one unshare. Otherwise a user namespace first, mapping the
// user to itself: the programs run with a non-zero uid there and so hold no
// capability after exec. Where neither works, tests on the key take turns.
void isolate() {
  if (unshare(CLONE_NEWIPC) == 0)
    return;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0) {
    write_map("/proc/self/setgroups", "deny");
    write_map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return;
  }
  static int lock = -1;
  if (lock < 0) {
    lock = open("/tmp/ipclab-key75.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0)
      flock(lock, LOCK_EX);
  }
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// Drops to uid/gid `id` for good: no supplementary groups, no capability.
bool become(uid_t id) {
  if (getuid() == id && geteuid() == id)
    return true;
  if (setgroups(0, nullptr) != 0 && errno != EPERM)
    return false;
  return setresgid(id, id, id) == 0 && setresuid(id, id, id) == 0;
}

void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++)
    signal(sig, SIG_DFL);
}

} // namespace

std::string status::str() const {
  switch (how) {
  case running:
    return "running";
  case exited:
    return "exit " + std::to_string(code);
  case signaled:
    return "signal " + std::to_string(code) + " (" + strsignal(code) + ")";
  }
  return "?";
}

void PrintTo(const status &s, std::ostream *os) { *os << s.str(); }

// --- proc ---

proc::proc(proc &&o) noexcept { *this = std::move(o); }

proc &proc::operator=(proc &&o) noexcept {
  if (this != &o) {
    kill_group();
    pid = std::exchange(o.pid, -1);
    group = std::exchange(o.group, -1);
    outfd = std::exchange(o.outfd, -1);
    errfd = std::exchange(o.errfd, -1);
    pidfd = std::exchange(o.pidfd, -1);
    obuf = std::move(o.obuf);
    ebuf = std::move(o.ebuf);
    st = o.st;
  }
  return *this;
}

proc::~proc() { kill_group(); }

void proc::kill_group() {
  if (pid > 0) {
    if (!st) {
      ::kill(pid, SIGKILL);
      int ws;
      if (waitpid(pid, &ws, 0) == pid)
        st = decode(ws);
    }
    if (group > 0)
      ::kill(-group, SIGKILL);
  }
  for (int *fd : {&outfd, &errfd, &pidfd})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  pid = -1;
}

void proc::pump(int timeout_ms) {
  struct pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {outfd, errfd, pidfd})
    if (fd >= 0)
      fds[n++] = {fd, POLLIN, 0};
  if (n == 0)
    return;
  poll(fds, n, timeout_ms);
  if (outfd >= 0)
    drain(outfd, obuf);
  if (errfd >= 0)
    drain(errfd, ebuf);
}

const std::string &proc::out() {
  pump(0);
  return obuf;
}

const std::string &proc::err() {
  pump(0);
  return ebuf;
}

// Reads stdout as it comes until `done` holds for what arrived so far.
bool proc::wait_out(const std::function<bool(const std::string &)> &done, duration d) {
  auto end = deadline(d);
  for (;;) {
    if (outfd >= 0)
      drain(outfd, obuf);
    if (done(obuf))
      return true;
    if (ms_left(end) == 0)
      return false;
    struct pollfd fd = {outfd, POLLIN, 0};
    if (outfd < 0 || poll(&fd, 1, std::min(ms_left(end), 50)) < 0 || (fd.revents & (POLLHUP | POLLERR)))
      std::this_thread::sleep_for(std::min(duration(ms_left(end)), duration(5)));
  }
}

bool proc::wait_for(std::string_view text, duration d) {
  return wait_out([&](const std::string &o) { return o.find(text) != std::string::npos; }, d);
}

bool proc::wait_lines(int n, duration d) {
  return wait_out([&](const std::string &o) { return std::count(o.begin(), o.end(), '\n') >= n; }, d);
}

bool proc::ended() {
  if (st)
    return true;
  int ws;
  if (waitpid(pid, &ws, WNOHANG) == pid)
    st = decode(ws);
  return st.has_value();
}

status proc::wait(duration d) {
  auto end = deadline(d);
  while (!ended()) {
    if (ms_left(end) == 0)
      return {};
    pump(std::min(ms_left(end), 100));
  }
  // The last bytes can still sit in the pipe or terminal after the exit.
  if (outfd >= 0)
    drain(outfd, obuf);
  if (errfd >= 0)
    drain(errfd, ebuf);
  return *st;
}

void proc::signal(int sig) { ::kill(pid, sig); }

void proc::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = write(outfd, keys.data(), keys.size());
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      ADD_FAILURE() << "typing on the terminal: " << strerror(errno);
      return;
    }
    if (n > 0)
      keys.remove_prefix(static_cast<size_t>(n));
  }
}

proc start(const options &o) {
  std::string exe = o.argv.at(0);
  // A copy in the test's own .bin/: the build tree may lie where the
  // unprivileged user cannot reach it.
  if (exe.find('/') == std::string::npos) {
    std::string copy = testdir + "/.bin/" + exe;
    if (access(copy.c_str(), X_OK) != 0) {
      mkdir((testdir + "/.bin").c_str(), 0755);
      std::string bytes = read_file(std::string(LAB_BIN) + "/" + exe);
      if (bytes.empty())
        ADD_FAILURE() << "no program " << LAB_BIN << "/" << exe;
      write_file(copy, bytes, 0755);
    }
    exe = copy;
  }
  std::string where = testdir + (o.cwd.empty() ? "" : "/" + o.cwd);
  uid_t uid = o.uid.value_or(user());

  int out_r = -1, out_w = -1;
  if (o.stdout_to == out::pty) {
    if (openpty(&out_r, &out_w, nullptr, nullptr, nullptr) != 0)
      ADD_FAILURE() << "openpty: " << strerror(errno);
    // Raw: the bytes arrive as written, with no "\r\n" for "\n".
    struct termios t;
    tcgetattr(out_w, &t);
    cfmakeraw(&t);
    tcsetattr(out_w, TCSANOW, &t);
  } else if (o.stdout_to == out::pipe) {
    int fds[2];
    if (pipe(fds) != 0)
      ADD_FAILURE() << "pipe: " << strerror(errno);
    out_r = fds[0];
    out_w = fds[1];
  } else {
    std::string f = o.stdout_to == out::file ? where + "/" + o.file : "/dev/null";
    out_w = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_w < 0)
      ADD_FAILURE() << "open " << f << ": " << strerror(errno);
    if (o.stdout_to == out::file && fchown(out_w, uid, uid) != 0 && root_at_start)
      ADD_FAILURE() << "fchown " << f << ": " << strerror(errno);
  }
  int err[2];
  if (pipe(err) != 0)
    ADD_FAILURE() << "pipe: " << strerror(errno);

  // The argument vector is built before the fork: the child only execs.
  std::vector<char *> argv;
  for (const auto &a : o.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // Closed by the exec: start() returns only once the program runs, with
  // its own credentials, so a test may signal it or let others signal it.
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0)
    ADD_FAILURE() << "pipe: " << strerror(errno);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A runner's shell may have left signals ignored or blocked, and both
    // survive exec: every program starts from the defaults.
    reset_signals();
    for (int sig : o.ignore)
      signal(sig, SIG_IGN);
    setpgid(0, o.pgid);
    int in = o.keyboard && o.stdout_to == out::pty ? out_w : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_w, 1);
    dup2(err[1], 2);
    for (int fd = 3; fd < 1024; fd++)
      if (fd != gate[1])
        close(fd);
    umask(o.umask);
    if (chdir(where.c_str()) != 0) {
      dprintf(2, "harness: chdir %s: %s\n", where.c_str(), strerror(errno));
      _exit(126);
    }
    if (!become(uid)) {
      dprintf(2, "harness: cannot become uid %u: %s\n", uid, strerror(errno));
      _exit(126);
    }
    // A change of credentials clears the death signal: set it after.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(126);
    execv(exe.c_str(), argv.data());
    dprintf(2, "harness: exec %s: %s\n", exe.c_str(), strerror(errno));
    _exit(127);
  }
  // Both sides set the group, so it exists whichever runs first.
  setpgid(pid, o.pgid ? o.pgid : pid);
  started.push_back(pid);
  close(gate[1]);
  char byte;
  while (read(gate[0], &byte, 1) < 0 && errno == EINTR)
    ;
  close(gate[0]);

  proc p;
  p.pid = pid;
  p.group = o.pgid ? -1 : pid;
  close(out_w);
  close(err[1]);
  if (out_r >= 0) {
    fcntl(out_r, F_SETFL, O_NONBLOCK);
    fcntl(out_r, F_SETFD, FD_CLOEXEC);
  }
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFD, FD_CLOEXEC);
  p.outfd = out_r;
  p.errfd = err[0];
  p.pidfd = pidfd_open(pid);
  return p;
}

result run(const options &o, duration d) {
  proc p = start(o);
  result r;
  r.st = p.wait(d);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// --- waiting on kernel state ---

bool eventually(const std::function<bool()> &cond, duration d) {
  auto end = deadline(d);
  while (!cond()) {
    if (ms_left(end) == 0)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The fields of /proc/PID/stat after the command name, which may itself hold
// blanks and parentheses: they begin after the last ')'. Empty when gone.
static std::string stat_fields(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto at = s.rfind(") ");
  return at == std::string::npos ? "" : s.substr(at + 2);
}

std::vector<long long> stat_numbers(pid_t pid) {
  std::string f = stat_fields(pid);
  if (f.empty())
    return {};
  // Index 0 and the pid, name and state before the numbers: 4 slots of 0.
  std::vector<long long> v(4, 0);
  std::istringstream in(f.substr(1));
  for (long long x; in >> x;)
    v.push_back(x);
  return v;
}

char state(pid_t pid) {
  std::string f = stat_fields(pid);
  return f.empty() ? '\0' : f[0];
}

pid_t parent_of(pid_t pid) {
  std::string f = stat_fields(pid);
  return f.size() > 2 ? static_cast<pid_t>(strtol(f.c_str() + 2, nullptr, 10)) : 0;
}

std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> found;
  DIR *d = opendir("/proc");
  for (struct dirent *e; d && (e = readdir(d));) {
    auto pid = static_cast<pid_t>(strtol(e->d_name, nullptr, 10));
    if (pid > 0 && parent_of(pid) == parent)
      found.push_back(pid);
  }
  if (d)
    closedir(d);
  return found;
}

long syscall_of(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (s.empty() || s.starts_with("running"))
    return -1;
  return strtol(s.c_str(), nullptr, 10);
}

bool wait_in_syscall(pid_t pid, long nr, duration d) {
  return eventually([&] { return state(pid) == 'S' && syscall_of(pid) == nr; }, d);
}

bool alive(pid_t pid) {
  char s = state(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// --- kernel objects ---

int sem_id() { return semget(key, 0, 0); }
int shm_id() { return shmget(key, 0, 0); }
int msg_id() { return msgget(key, 0); }

semid_ds sem_stat(int id) {
  semid_ds ds{};
  if (semctl(id, 0, IPC_STAT, &ds) != 0)
    ADD_FAILURE() << "semctl IPC_STAT " << id << ": " << strerror(errno);
  return ds;
}

shmid_ds shm_stat(int id) {
  shmid_ds ds{};
  if (shmctl(id, IPC_STAT, &ds) != 0)
    ADD_FAILURE() << "shmctl IPC_STAT " << id << ": " << strerror(errno);
  return ds;
}

msqid_ds msg_stat(int id) {
  msqid_ds ds{};
  if (msgctl(id, IPC_STAT, &ds) != 0)
    ADD_FAILURE() << "msgctl IPC_STAT " << id << ": " << strerror(errno);
  return ds;
}

std::vector<int> sem_values(int id) {
  semid_ds ds{};
  if (semctl(id, 0, IPC_STAT, &ds) != 0)
    return {};
  std::vector<unsigned short> raw(ds.sem_nsems);
  if (semctl(id, 0, GETALL, raw.data()) != 0)
    return {};
  return {raw.begin(), raw.end()};
}

int sem_zcnt(int id, int semnum) { return semctl(id, semnum, GETZCNT); }
int sem_ncnt(int id, int semnum) { return semctl(id, semnum, GETNCNT); }

std::vector<std::vector<std::pair<std::string, std::string>>> sysvipc(const char *kind) {
  std::istringstream f(read_file(std::string("/proc/sysvipc/") + kind));
  std::string line;
  std::vector<std::string> names;
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
  if (std::getline(f, line)) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
      names.push_back(w);
  }
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::pair<std::string, std::string>> row;
    for (size_t i = 0; i < names.size(); i++) {
      std::string w;
      in >> w;
      row.emplace_back(names[i], w);
    }
    rows.push_back(row);
  }
  return rows;
}

std::string sysvipc_field(const char *kind, const char *col) {
  for (const auto &row : sysvipc(kind)) {
    bool ours = false;
    for (const auto &[name, value] : row)
      if (name == "key" && value == std::to_string(key))
        ours = true;
    if (ours)
      for (const auto &[name, value] : row)
        if (name == col)
          return value;
  }
  return "";
}

uid_t user() { return root_at_start ? nobody : getuid(); }

std::optional<uid_t> other_user() {
  if (root_at_start)
    return second;
  return std::nullopt;
}

int as_user(uid_t uid, const std::function<int()> &fn) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int r = become(uid) ? fn() : -1;
    ssize_t w = write(fds[1], &r, sizeof r);
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  int r = -1;
  ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return got == sizeof r ? r : -1;
}

int make_sem(int nsems, int mode, uid_t owner) {
  int id = as_user(owner, [&] { return semget(key, nsems, IPC_CREAT | IPC_EXCL | mode); });
  if (id < 0)
    ADD_FAILURE() << "cannot make a set of " << nsems << " semaphores as uid " << owner;
  return id;
}

int make_shm(size_t size, int mode, uid_t owner) {
  int id = as_user(owner, [&] { return shmget(key, size, IPC_CREAT | IPC_EXCL | mode); });
  if (id < 0)
    ADD_FAILURE() << "cannot make a segment of " << size << " bytes as uid " << owner;
  return id;
}

int make_msg(int mode, uid_t owner) {
  int id = as_user(owner, [&] { return msgget(key, IPC_CREAT | IPC_EXCL | mode); });
  if (id < 0)
    ADD_FAILURE() << "cannot make a queue as uid " << owner;
  return id;
}

// --- bytes ---

std::string koi8(std::string_view utf8) {
  iconv_t cd = iconv_open("KOI8-R", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv cannot convert to KOI8-R";
    return {};
  }
  std::string in(utf8), out(in.size() * 2 + 1, '\0');
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
    ADD_FAILURE() << "iconv: " << strerror(errno) << " in " << show(utf8);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

std::string show(std::string_view bytes) {
  std::string s = "\"";
  for (unsigned char c : bytes) {
    if (c == '\n')
      s += "\\n";
    else if (c == '\t')
      s += "\\t";
    else if (c == '\\' || c == '"')
      s += std::string("\\") + static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f)
      s += static_cast<char>(c);
    else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s + "\"";
}

::testing::AssertionResult same_bytes(std::string_view expected, std::string_view actual) {
  if (expected == actual)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  expected: " << show(expected) << "\n    actual: " << show(actual);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> v;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      v.emplace_back(text.substr(at));
      break;
    }
    v.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

// With read(2): a /proc file of a process that ends mid-read is only short.
std::string read_file(const std::string &p) {
  std::string bytes;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return bytes;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

void write_file(const std::string &p, std::string_view bytes, mode_t mode) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << p << ": " << strerror(errno);
    return;
  }
  // cppcheck-suppress invalidLifetime ; it takes the caller's string for its own
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "write " << p << ": " << strerror(errno);
  fchmod(fd, mode);
  close(fd);
}

// --- the fixture ---

void test::SetUp() {
  isolate();
  // Orphans of the programs (a launcher's other worker) become ours, so
  // teardown can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ipclab-XXXXXX";
  if (!mkdtemp(pattern.data()))
    FAIL() << "mkdtemp: " << strerror(errno);
  dir = pattern;
  // The programs run as user() and make files here (the named pipe, a copy).
  if (chmod(dir.c_str(), 0755) != 0 || (root_at_start && chown(dir.c_str(), user(), user()) != 0))
    FAIL() << "cannot hand " << dir << " to uid " << user() << ": " << strerror(errno);
  testdir = dir;
}

void test::TearDown() {
  for (pid_t pid : started) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  started.clear();
  // Whatever is left is a child of ours (directly or as an orphan): kill
  // every remaining child and reap them all, within a bound.
  auto end = deadline(5s);
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0)
      continue;
    if (pid < 0 && errno == ECHILD)
      break;
    for (pid_t p : children(getpid()))
      kill(p, SIGKILL);
    if (ms_left(end) == 0)
      break;
    std::this_thread::sleep_for(1ms);
  }
  if (!dir.empty())
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string test::path(const std::string &name) const { return dir + "/" + name; }

void test::install(const std::string &program, const std::string &as) {
  std::string from = std::string(LAB_BIN) + "/" + program;
  std::string to = path(as.empty() ? program : as);
  std::string bytes = read_file(from);
  if (bytes.empty()) {
    ADD_FAILURE() << "no program " << from;
    return;
  }
  write_file(to, bytes, 0755);
}

} // namespace lab
