// The test harness: the GoogleTest side of sandbox/. See harness.h.

#include "harness.h"

#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "sandbox/ns.h"
#include "sandbox/turn.h"

#ifndef LAB_BIN
#error "LAB_BIN must name the directory of the built programs"
#endif

namespace sandbox {
void PrintTo(const status &s, std::ostream *os) { *os << s.described(); }
} // namespace sandbox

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

std::chrono::steady_clock::time_point deadline(duration d) { return std::chrono::steady_clock::now() + d; }

int ms_left(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<duration>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A wait's deadline on the clock of the process waited for: time it spends
// not runnable passes as it does, but time it spends runnable counts only as
// far as it gets the processor. At nice 19 on busy processors a program can
// stand in the run queue longer than any fixed wait, while what it must do
// takes only so much processor. Never past `stall_limit` of the wall clock.
constexpr duration stall_limit = 100s; // under ctest's 120 s per test
constexpr duration tick = 10ms;        // of /proc/PID/stat's CPU time (USER_HZ 100)

class fair_deadline {
public:
  fair_deadline(pid_t pid, duration d)
      : pid(pid), left(d), last(std::chrono::steady_clock::now()), hard(last + std::max(d, stall_limit)) {
    auto st = pid > 0 ? sandbox::stat_of(pid) : std::nullopt;
    ticks = st ? st->cpu_ticks() : 0;
  }

  // Milliseconds left; 0 once it has passed. The processor time in
  // /proc/PID/stat moves in ticks: a look within a tick of the last would
  // learn nothing, so the time since is counted at the next look.
  int ms_left() {
    auto now = std::chrono::steady_clock::now();
    auto wall = std::chrono::duration_cast<duration>(now - last);
    if (wall < tick && left > tick)
      return clamp(std::min(left - wall, std::chrono::duration_cast<duration>(hard - now)));
    auto st = pid > 0 ? sandbox::stat_of(pid) : std::nullopt;
    if (st && st->state == 'R' && !st->gone()) {
      left -= std::min(wall, duration(static_cast<duration::rep>(st->cpu_ticks() - ticks) * tick.count()));
    } else {
      left -= wall;
    }
    if (st)
      ticks = st->cpu_ticks();
    last = now;
    return clamp(std::min(left, std::chrono::duration_cast<duration>(hard - now)));
  }

private:
  static int clamp(duration d) { return d.count() <= 0 ? 0 : static_cast<int>(d.count()); }

  pid_t pid;
  duration left;
  std::chrono::steady_clock::time_point last, hard;
  long long ticks = 0;
};

// Reads what is there without blocking; false once the other end is gone.
// Everything, to EAGAIN: a terminal's last bytes may wait in the kernel's
// buffers until a read finds none. Or, in a wait that comes back (`settle`),
// up to a read that leaves room in the chunk: another would find the bytes
// written since, a line at a time, chasing the writer.
bool drain(int fd, std::string &buf, bool settle = false) {
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      if (settle && static_cast<size_t>(n) < sizeof chunk)
        return true;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && errno == EAGAIN;
  }
}

// How long a test waits for its turn on key 75 before it fails, under
// ctest's 120 s: ctest runs such tests one at a time (see lab_test), so the
// wait is for a run or a suite that someone else started in the namespace.
constexpr duration turn_patience = 90s;

// The turn on key 75 of this process, where it has no namespace of its own;
// held until the process ends.
sandbox::turn key_turn;

// Anything left under key 75 by an earlier test of the suite (one killed at
// its deadline has no teardown) is removed: objects of the suite's uids
// alone. Another's object fails the test, and stays.
void clear_key(const char *when) {
  auto ours = [](uid_t uid) { return uid == user() || uid == getuid() || (other_user() && uid == *other_user()); };
  if (auto s = sandbox::sem_set_under()) {
    if (ours(s->perm.uid))
      semctl(s->id, 0, IPC_RMID);
    else
      ADD_FAILURE() << "key 75 " << when << ": a semaphore set of uid " << s->perm.uid
                    << ", which the tests leave alone";
  }
  if (auto m = sandbox::shm_segment_under()) {
    if (ours(m->perm.uid))
      shmctl(m->id, IPC_RMID, nullptr);
    else
      ADD_FAILURE() << "key 75 " << when << ": a segment of uid " << m->perm.uid << ", which the tests leave alone";
  }
  if (auto q = sandbox::msg_queue_under()) {
    if (ours(q->perm.uid))
      msgctl(q->id, IPC_RMID, nullptr);
    else
      ADD_FAILURE() << "key 75 " << when << ": a message queue of uid " << q->perm.uid
                    << ", which the tests leave alone";
  }
}

// A private IPC namespace for this test, so the fixed key never collides.
// Where none can be had, the tests on the key take turns in the namespace
// there is. Says once, per test program, which it is.
void isolate() {
  static bool told = false;
  sandbox::isolation iso = sandbox::make_ipc_private();
  if (iso.ok()) {
    if (!std::exchange(told, true))
      fprintf(stderr, "harness: each test in an IPC namespace of its own%s\n",
              iso.how == sandbox::isolation::ipc ? "" : ", in a user namespace that maps the uid to itself");
    return;
  }
  if (!std::exchange(told, true))
    fprintf(stderr,
            "harness: no IPC namespace can be made here (%s): the tests take turns on key 75 in this one "
            "(flock on %s), one at a time, which makes the suite slower\n",
            iso.why().c_str(), sandbox::turn_path().c_str());
  if (!key_turn.ok()) {
    key_turn = sandbox::take_turn(turn_patience, [](pid_t holder) {
      fprintf(stderr, "harness: waiting for the turn on key 75: pid %d has it\n", static_cast<int>(holder));
    });
    if (!key_turn.ok())
      ADD_FAILURE() << "no IPC namespace here (" << iso.why() << "), and no turn on key 75: " << key_turn.why();
  }
  clear_key("at the start");
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

} // namespace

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
        st = status::from_wait(ws);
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

// Waits up to timeout_ms for bytes or the end, and reads what came; true if
// bytes came.
bool proc::pump(int timeout_ms, bool settle) {
  struct pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {outfd, errfd, pidfd})
    if (fd >= 0)
      fds[n++] = {fd, POLLIN, 0};
  if (n == 0)
    return false;
  auto end = deadline(duration(timeout_ms));
  poll(fds, n, timeout_ms);
  size_t had = obuf.size() + ebuf.size();
  if (outfd >= 0)
    drain(outfd, obuf, settle);
  // Standard error is a pipe: at its end (a shell's `exec 2>&1` closes it
  // while the program runs on) nothing more can come, and polling it would
  // return at once, every time, spinning until the program ends.
  if (errfd >= 0 && !drain(errfd, ebuf, settle)) {
    close(errfd);
    errfd = -1;
  }
  bool came = obuf.size() + ebuf.size() > had;
  // So is a terminal or pipe whose other end is closed while the program
  // lives on: the rest of the slice waits for the end alone.
  if (!came && fds[0].fd == outfd && (fds[0].revents & (POLLHUP | POLLERR)))
    wait_end(ms_left(end));
  return came;
}

void proc::wait_end(int timeout_ms) {
  struct pollfd fd = {pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&fd, 1, timeout_ms) < 0)
    std::this_thread::sleep_for(duration(timeout_ms));
}

bool proc::exited() {
  struct pollfd fd = {pidfd, POLLIN, 0};
  return st || (pidfd >= 0 ? poll(&fd, 1, 0) == 1 : !sandbox::alive(pid));
}

// A program that writes line after line would wake a reader for each, and a
// terminal holds only about 4 KiB: once bytes have come that are not yet
// enough, the next look waits 200 us (ended at once by the program's end),
// time for many lines, too short to fill the terminal and hold the writer.
void proc::gather() {
  struct pollfd fd = {pidfd, POLLIN, 0};
  struct timespec moment = {0, 200'000};
  if (pidfd >= 0)
    ppoll(&fd, 1, &moment, nullptr);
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
  fair_deadline end(pid, d);
  for (bool first = true;; first = false) {
    size_t had = obuf.size();
    if (outfd >= 0)
      drain(outfd, obuf, true);
    if (done(obuf))
      return true;
    int left = end.ms_left();
    if (left == 0)
      return false;
    if (!first && obuf.size() > had)
      gather();
    struct pollfd fd = {outfd, POLLIN, 0};
    if (outfd >= 0 && poll(&fd, 1, std::min(left, 50)) >= 0 && !(fd.revents & (POLLHUP | POLLERR)))
      continue;
    // Nothing to read, or no writer left: once the program has ended,
    // nothing more can come.
    if (exited()) {
      if (outfd >= 0)
        drain(outfd, obuf);
      return done(obuf);
    }
    wait_end(std::min(left, 5));
  }
}

bool proc::wait_for(std::string_view text, duration d) {
  return wait_out([&](const std::string &o) { return o.find(text) != std::string::npos; }, d);
}

bool proc::wait_lines(int n, duration d) {
  // Counted as the bytes come: the output may run to megabytes.
  size_t at = 0;
  long count = 0;
  return wait_out(
      [&](const std::string &o) {
        count += std::count(o.begin() + static_cast<std::ptrdiff_t>(at), o.end(), '\n');
        at = o.size();
        return count >= n;
      },
      d);
}

bool proc::ended() {
  if (st)
    return true;
  int ws;
  if (pid > 0 && waitpid(pid, &ws, WNOHANG) == pid)
    st = status::from_wait(ws);
  return st.has_value();
}

status proc::wait(duration d) {
  fair_deadline end(pid, d);
  while (!ended()) {
    int left = end.ms_left();
    if (left == 0)
      return {};
    if (pump(std::min(left, 100), true) && !ended())
      gather();
  }
  // The last bytes can still sit in the pipe or terminal after the exit.
  if (outfd >= 0)
    drain(outfd, obuf);
  if (errfd >= 0)
    drain(errfd, ebuf);
  return *st;
}

void proc::signal(int sig) {
  if (pid > 0)
    ::kill(pid, sig);
}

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

// A program of the build copied to `to`, executable, by the kernel (its
// bytes never pass through the test's memory).
static void copy_program(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || st.st_size == 0) {
    ADD_FAILURE() << "no program " << from;
    if (in >= 0)
      close(in);
    return;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ADD_FAILURE() << "open " << to << ": " << strerror(errno);
    close(in);
    return;
  }
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ADD_FAILURE() << "copy " << from << " to " << to << ": " << (n < 0 ? strerror(errno) : "cut short");
      break;
    }
    left -= n;
  }
  fchmod(out, 0755);
  close(out);
  close(in);
}

proc start(const options &o) {
  std::string exe = o.argv.at(0);
  // In the test's own .bin/: the build tree may lie where the unprivileged
  // user cannot reach it. A hard link where the build's file is open to all
  // and both lie on one file system (a copy of every program for every test
  // costs the suite more than its page cache), else a copy.
  if (exe.find('/') == std::string::npos) {
    std::string copy = testdir + "/.bin/" + exe, built = std::string(LAB_BIN) + "/" + exe;
    if (access(copy.c_str(), X_OK) != 0) {
      mkdir((testdir + "/.bin").c_str(), 0755);
      struct stat st;
      bool open_to_all = stat(built.c_str(), &st) == 0 && (st.st_mode & 0555) == 0555;
      if (!open_to_all || link(built.c_str(), copy.c_str()) != 0)
        copy_program(built, copy);
    }
    exe = copy;
  }
  std::string where = testdir + (o.cwd.empty() ? "" : "/" + o.cwd);
  // The file of an earlier run is replaced, not truncated: ext4 gives back a
  // truncated file's blocks at once (a discard on a disk mounted so), and
  // writes the next bytes out at the close: ten times the cost of a new file.
  // What is not a plain file (a named pipe the test holds) stays.
  std::string file = where + "/" + o.file;
  if (struct stat st; o.stdout_to == out::file && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    unlink(file.c_str());
  // The runner takes turns on key 75 where it has no namespace of its own:
  // it shares the test's turn, also when started through another command
  // (prlimit, sh) that is given its path.
  std::vector<int> keep;
  bool runner = std::any_of(o.argv.begin(), o.argv.end(), [](const std::string &a) {
    return a == "scenario" || (a.size() >= 14 && a.compare(a.size() - 14, 14, "/.bin/scenario") == 0);
  });
  if (runner && turn() >= 0)
    keep.push_back(turn());
  sandbox::child c = sandbox::spawn({.argv = o.argv,
                                     .file = exe,
                                     .cwd = where,
                                     .stdout_to = o.stdout_to,
                                     .stderr_to = out::pipe,
                                     .stdout_file = file,
                                     .group = o.pgid,
                                     .uid = o.uid.value_or(user()),
                                     .umask = o.umask,
                                     .ignore = o.ignore,
                                     .stdin_from_stdout = o.keyboard,
                                     .keep_fds = keep});
  proc p;
  if (!c.ok()) {
    // As a shell shows it: the program did not run.
    ADD_FAILURE() << "cannot start " << exe << ": " << c.why();
    p.st = status::exit_code(127);
    p.ebuf = "harness: " + c.why() + "\n";
    return p;
  }
  started.push_back(c.pid);
  p.pid = c.pid;
  p.group = o.pgid ? -1 : c.pid;
  p.outfd = c.out;
  p.errfd = c.err;
  p.pidfd = sandbox::open_pidfd(c.pid);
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

// The pause between two looks at a condition that no descriptor signals:
// 1 ms at first, as most hold within a few, then twice as long each time up
// to 10 ms, so that a wait of seconds (a stop of the runner, a program's
// 3-s pace) takes a hundred looks a second, not a thousand.
class backoff {
public:
  // The next pause, in milliseconds, at most left_ms.
  int next(int left_ms) {
    int ms = std::min(static_cast<int>(step.count()), left_ms);
    step = std::min(step * 2, duration(10));
    return ms;
  }
  void pause(int left_ms) { std::this_thread::sleep_for(duration(next(left_ms))); }

private:
  duration step{1};
};

bool proc::eventually_reading(const std::function<bool()> &cond, duration d) {
  fair_deadline end(pid, d);
  backoff b;
  for (;;) {
    // While bytes come the program is not asleep, nor done writing: the
    // look at the condition waits for a quiet moment.
    bool came = pump(0, true);
    if (!came && cond())
      return true;
    if (!came && exited())
      return cond();
    int left = end.ms_left();
    if (left == 0)
      return false;
    if (came)
      gather();
    else
      pump(b.next(left), true);
  }
}

bool eventually(const std::function<bool()> &cond, duration d) {
  auto end = deadline(d);
  backoff b;
  while (!cond()) {
    int left = ms_left(end);
    if (left == 0)
      return false;
    b.pause(left);
  }
  return true;
}

bool eventually(pid_t pid, const std::function<bool()> &cond, duration d) {
  fair_deadline end(pid, d);
  backoff b;
  while (!cond()) {
    int left = end.ms_left();
    if (left == 0)
      return false;
    b.pause(left);
  }
  return true;
}

bool wait_in_syscall(pid_t pid, long nr, duration d) {
  return eventually([&] { return state(pid) == 'S' && syscall_of(pid) == nr; }, d);
}

// --- kernel objects ---

semid_ds sem_stat(int id) {
  auto ds = sandbox::sem_stat(id);
  if (!ds)
    ADD_FAILURE() << "semctl IPC_STAT " << id << ": " << strerror(errno);
  return ds.value_or(semid_ds{});
}

shmid_ds shm_stat(int id) {
  auto ds = sandbox::shm_stat(id);
  if (!ds)
    ADD_FAILURE() << "shmctl IPC_STAT " << id << ": " << strerror(errno);
  return ds.value_or(shmid_ds{});
}

msqid_ds msg_stat(int id) {
  auto ds = sandbox::msg_stat(id);
  if (!ds)
    ADD_FAILURE() << "msgctl IPC_STAT " << id << ": " << strerror(errno);
  return ds.value_or(msqid_ds{});
}

std::string sysvipc_field(const char *kind, const char *col) {
  auto row = sandbox::sysvipc_row_under(kind, key);
  return row ? row->get(col) : "";
}

uid_t user() { return root_at_start ? nobody : getuid(); }

std::optional<uid_t> other_user() {
  // Root in a container may lack the uid (no mapping for it): a child tries once.
  static bool can = root_at_start && sandbox::call_as(second, [] { return 0; }) == 0;
  if (can)
    return second;
  return std::nullopt;
}

int turn() { return key_turn.fd; }

int as_user(uid_t uid, const std::function<int()> &fn) { return sandbox::call_as(uid, fn).value_or(-1); }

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

::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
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
  // A killed child can take a while to end (seg2 at nice 19 on busy
  // processors): the wait is for the first of them to end, not a look each
  // millisecond.
  auto end = deadline(5s);
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0)
      continue;
    if (pid < 0 && errno == ECHILD)
      break;
    std::vector<struct pollfd> ends;
    for (pid_t p : children(getpid()))
      if (p > 0) {
        kill(p, SIGKILL);
        if (int fd = sandbox::open_pidfd(p); fd >= 0)
          ends.push_back({fd, POLLIN, 0});
      }
    int left = ms_left(end);
    if (left == 0)
      break;
    if (ends.empty() || poll(ends.data(), ends.size(), left) < 0)
      std::this_thread::sleep_for(1ms);
    for (auto &e : ends)
      close(e.fd);
  }
  // In the namespace the tests share, the next test starts with the key free.
  // A namespace of the test's own ends with it, and so does the lock file a
  // runner in it made (--shared-ipc).
  if (key_turn.ok())
    clear_key("at the end");
  else
    unlink(sandbox::turn_path().c_str());
  if (!dir.empty())
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string test::path(const std::string &name) const { return dir + "/" + name; }

void test::install(const std::string &program, const std::string &as) {
  copy_program(std::string(LAB_BIN) + "/" + program, path(as.empty() ? program : as));
}

void test::link_in(const std::string &program, const std::string &as) {
  if (link((std::string(LAB_BIN) + "/" + program).c_str(), path(as).c_str()) != 0)
    install(program, as);
}

bool runner_namespace() {
  static const bool allowed = sandbox::user_namespace_allowed();
  return own_namespace() && allowed;
}

} // namespace lab
