// ipclab_bench: what the lab's programs cost, each beside the floor the kernel
// sets: forkcopy's copy rate and system calls, the start-up time and peak
// memory of the short programs, and the semaphore rendezvous end to end.
//
// Everything runs in a private IPC namespace and a private temporary
// directory, so the machine's own objects under key 75 are never touched.

#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lab.h"

namespace {

const std::string bin = LAB_BIN;
constexpr long copy_size = 4L << 20;

// The run's directory. Every file in it has a fixed name, so that the signal
// handler can remove them all with calls that are safe there.
char tmp[256];
const char *const files[] = {"src", "dst", "small", "small.copy", "strace.out", "strace.err", "run/fifo"};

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
volatile pid_t live[4];
const int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void on_signal(int sig) {
  for (auto &p : live)
    if (p > 0)
      kill(-p, SIGKILL);
  remove_tmp();
  _exit(128 + sig);
}

int devnull = -1;
// One shared page: a child writes the time just before its execve there, so
// that a start-up figure runs from exec to exit and leaves out fork.
struct timespec *stamp;

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double stamped() { return static_cast<double>(stamp->tv_sec) + static_cast<double>(stamp->tv_nsec) * 1e-9; }

void write_map(const char *file, const std::string &text) {
  int fd = open(file, O_WRONLY);
  if (fd < 0)
    return;
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

// Root needs only a new IPC namespace. Anyone else gets one inside a user
// namespace that maps the user to itself, so the programs keep their uid.
bool isolate() {
  if (unshare(CLONE_NEWIPC) == 0)
    return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
    return false;
  write_map("/proc/self/setgroups", "deny");
  write_map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  write_map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  return true;
}

// fork, with the child in a group of its own and known to the handler. The
// caught signals stay blocked until both sides have done that, so none comes
// in between. If the benchmark dies some other way, the kernel kills the
// child (though not a child the child forks in turn).
pid_t start_child() {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : caught)
    sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    for (int sig : caught)
      (void)signal(sig, SIG_DFL);
  } else if (pid > 0) {
    setpgid(pid, pid); // both sides, so the group exists before either goes on
    for (auto &p : live)
      if (p == 0) {
        p = pid;
        break;
      }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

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

// Starts a program with /dev/null for its three streams. With `trace` the
// child stops at its exec for a ptrace parent.
pid_t spawn(const std::vector<std::string> &argv, const char *dir = nullptr, bool trace = false) {
  std::vector<char *> av;
  av.reserve(argv.size() + 1);
  for (const auto &a : argv)
    av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = start_child();
  if (pid != 0)
    return pid;
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  if (dir != nullptr && chdir(dir) != 0)
    _exit(127);
  if (trace)
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  clock_gettime(CLOCK_MONOTONIC, stamp);
  execv(av[0], av.data());
  _exit(127);
}

struct outcome {
  int status = -1;
  double secs = 0; // from just before execve to the parent's return from waitpid
};

outcome reap(pid_t pid) {
  outcome o;
  o.status = wait_child(pid);
  o.secs = now() - stamped();
  return o;
}

outcome run(const std::vector<std::string> &argv, const char *dir = nullptr) { return reap(spawn(argv, dir)); }

bool exited0(int ws) { return ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0; }

std::string describe(int ws) {
  if (ws == -1)
    return "not started";
  if (WIFEXITED(ws))
    return "exit " + std::to_string(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws))
    return std::string("killed by ") + strsignal(WTERMSIG(ws));
  return "status " + std::to_string(ws);
}

long vm_hwm(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr)
    return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, nullptr, 10);
      break;
    }
  (void)fclose(f);
  return kib;
}

// The program's own peak resident set, in KiB. wait4's ru_maxrss cannot give
// it: execve folds the high-water mark of the image it replaces into the
// figure, and that image is the forked copy of this benchmark. So the child
// runs under ptrace, and at its exit stop, while its memory still exists,
// /proc shows the peak of the new image alone.
long peak_kib(const std::vector<std::string> &argv, const char *dir = nullptr) {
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
  for (;;) {
    ptrace(PTRACE_CONT, pid, nullptr,
           reinterpret_cast<void *>(static_cast<long>(sig))); // NOLINT(performance-no-int-to-ptr)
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

// Where the loader, the stack and the C library's pages land moves from run
// to run, and the peak with it by a few dozen pages: the median of several
// runs.
long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() || v.front() < 0 ? -1 : v[v.size() / 2];
}

// --- 1. Copying 4 MiB one byte at a time ---

void make_file(const char *name, long size) {
  int fd = creat(name, 0600);
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  unsigned x = 2463534242u;
  for (auto &b : buf) { // xorshift: all 256 values, so a lost or doubled byte shows
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  ssize_t w = write(fd, buf.data(), buf.size());
  (void)w;
  close(fd);
}

// The two processes of a copy interleave, so the target holds the source's
// bytes in some order: compare how often each byte value occurs.
bool same_bytes(const char *a, const char *b) {
  std::array<long, 256> count[2]{};
  const char *name[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    FILE *f = fopen(name[i], "r");
    if (f == nullptr)
      return false;
    for (int ch; (ch = getc(f)) != EOF;)
      count[i][static_cast<size_t>(ch)]++;
    (void)fclose(f);
  }
  return count[0] == count[1];
}

// The floor: forkcopy's loop, and nothing else, in this process alone or
// shared with a forked child. The child inherits the two open file
// descriptions, so both advance the same two offsets. Seconds, or -1.
double floor_copy(bool two) {
  double t0 = now();
  int in = open("src", O_RDONLY);
  int out = creat("dst", 0600);
  pid_t pid = two && in >= 0 && out >= 0 ? start_child() : -1;
  if (in < 0 || out < 0 || (two && pid < 0)) {
    for (int fd : {in, out})
      if (fd >= 0)
        close(fd);
    return -1;
  }
  char c;
  ssize_t n;
  while ((n = read(in, &c, 1)) == 1)
    if (write(out, &c, 1) != 1) {
      n = -1;
      break;
    }
  if (pid == 0)
    _exit(n == 0 ? 0 : 1);
  bool ok = n == 0;
  if (pid > 0)
    ok = exited0(wait_child(pid)) && ok;
  close(in);
  close(out);
  double t = now() - t0;
  return ok ? t : -1;
}

double forkcopy_copy() {
  outcome o = run({bin + "/forkcopy", "src", "dst"});
  return exited0(o.status) ? o.secs : -1;
}

void copy_one_process(benchmark::State &state) {
  while (state.KeepRunning()) {
    unlink("dst");
    double t = floor_copy(false);
    if (t < 0 || !same_bytes("src", "dst")) {
      state.SkipWithError("the one-process copy failed");
      break;
    }
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * copy_size);
}

// forkcopy and the two-process floor take turns, and the first place swaps
// each time, so that what drifts on the machine (writeback of the previous
// copy, a neighbour) falls on both alike. Two processes contending for one
// offset lock vary by a tenth from run to run: the ratio is the median of
// the pairs', with the extremes beside it.
void copy_forkcopy(benchmark::State &state) {
  double fl = 0;
  std::vector<double> ratio;
  int turn = 0;
  while (state.KeepRunning()) {
    double a = -1, b = -1;
    for (int k = 0; k < 2; k++) {
      unlink("dst");
      bool mine = (k + turn) % 2 == 0;
      double t = mine ? forkcopy_copy() : floor_copy(true);
      if (t < 0 || !same_bytes("src", "dst"))
        t = -1;
      (mine ? a : b) = t;
    }
    turn++;
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "forkcopy failed or lost bytes" : "the two-process copy failed");
      break;
    }
    fl += b;
    ratio.push_back(a / b);
    state.SetIterationTime(a);
  }
  if (state.error_occurred())
    return;
  std::sort(ratio.begin(), ratio.end());
  state.SetBytesProcessed(state.iterations() * copy_size);
  state.counters["floor2_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * copy_size) / fl, benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
  state.counters["ratio"] = ratio[ratio.size() / 2];
  state.counters["ratio_min"] = ratio.front();
  state.counters["ratio_max"] = ratio.back();
}

// --- 2. forkcopy's system calls, counted by strace ---

std::string find_strace() {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string file = (dir.empty() ? "." : dir) + "/strace";
    if (access(file.c_str(), X_OK) == 0)
      return file;
    if (end == std::string::npos)
      return "";
    start = end + 1;
  }
}

// strace -c prints one line per system call: "% time  seconds  usecs/call
// calls  [errors]  syscall", and a "total" line; the calls are the fourth
// field and the name the last.
bool parse_strace(const char *file, long &reads, long &writes, long &total) {
  FILE *f = fopen(file, "r");
  if (f == nullptr)
    return false;
  reads = writes = total = -1;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::vector<std::string> field;
    char *save = nullptr;
    for (char *tok = strtok_r(line, " \t\n", &save); tok != nullptr; tok = strtok_r(nullptr, " \t\n", &save))
      field.emplace_back(tok);
    if (field.size() < 5 || field[0].find_first_not_of("0123456789.") != std::string::npos)
      continue;
    long calls = strtol(field[3].c_str(), nullptr, 10);
    if (field.back() == "read")
      reads = calls;
    else if (field.back() == "write")
      writes = calls;
    else if (field.back() == "total")
      total = calls;
  }
  (void)fclose(f);
  return reads >= 0 && writes >= 0 && total >= 0;
}

std::string first_line(const char *file) {
  char line[256] = "";
  FILE *f = fopen(file, "r");
  if (f != nullptr) {
    if (fgets(line, sizeof line, f) == nullptr)
      line[0] = '\0';
    (void)fclose(f);
  }
  line[strcspn(line, "\n")] = '\0';
  return line;
}

void forkcopy_syscalls(benchmark::State &state) {
  long n = state.range(0);
  std::string strace = find_strace();
  if (strace.empty()) {
    state.SkipWithError("strace is not installed: forkcopy's system calls are not counted");
    return;
  }
  long reads = 0, writes = 0, total = 0;
  while (state.KeepRunning()) {
    unlink("small.copy");
    unlink("strace.out");
    make_file("small", n);
    pid_t pid = start_child();
    if (pid == 0) {
      int err = open("strace.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(err, 2);
      // LeakSanitizer refuses to run under ptrace and fails the exit status
      // of a sanitized build; the count needs no leak check.
      (void)setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
      execl(strace.c_str(), "strace", "-f", "-c", "-o", "strace.out", (bin + "/forkcopy").c_str(), "small",
            "small.copy", static_cast<char *>(nullptr));
      _exit(127);
    }
    int ws = wait_child(pid);
    if (!exited0(ws) || !same_bytes("small", "small.copy")) {
      state.SkipWithError(("strace forkcopy: " + describe(ws) + ": " + first_line("strace.err")).c_str());
      break;
    }
    if (!parse_strace("strace.out", reads, writes, total)) {
      state.SkipWithError("strace's summary holds no read, write or total line");
      break;
    }
  }
  if (state.error_occurred())
    return;
  state.counters["bytes"] = static_cast<double>(n);
  state.counters["read"] = static_cast<double>(reads);
  state.counters["write"] = static_cast<double>(writes);
  state.counters["read_extra"] = static_cast<double>(reads - n);
  state.counters["write_extra"] = static_cast<double>(writes - n);
  state.counters["other"] = static_cast<double>(total - reads - writes);
}

// --- 3. Start-up: exec to exit, and peak memory ---

struct program {
  const char *name;
  std::vector<std::string> argv;
  void (*prepare)(); // before every run, outside the time
};

const std::vector<std::string> minimal = {BENCH_MINIMAL};

void no_fifo() { unlink("run/fifo"); }
void fifo_there() { mkfifo("run/fifo", 0600); }

bool no_ipc_objects() { return semget(SHARED_KEY, 0, 0) < 0 && msgget(SHARED_KEY, 0) < 0; }

void startup_minimal(benchmark::State &state) {
  while (state.KeepRunning()) {
    outcome o = run(minimal, "run");
    if (!exited0(o.status)) {
      state.SkipWithError(("minimal: " + describe(o.status)).c_str());
      break;
    }
    state.SetIterationTime(o.secs);
  }
  std::vector<long> kib(9);
  for (long &k : kib)
    k = peak_kib(minimal, "run");
  state.counters["peak_kib"] = static_cast<double>(median(kib));
}

// The program and the minimal one take turns, the first place swapping each
// time, and the ratio is of their totals over the same stretch of time.
void startup(benchmark::State &state, const program *p) {
  if (!no_ipc_objects()) {
    state.SkipWithError("an object under key 75 is left in the benchmark's namespace");
    return;
  }
  double mine = 0, ref = 0;
  int turn = 0;
  while (state.KeepRunning()) {
    outcome o[2];
    for (int k = 0; k < 2; k++) {
      bool me = (k + turn) % 2 == 0;
      if (p->prepare != nullptr)
        p->prepare();
      o[me ? 0 : 1] = run(me ? p->argv : minimal, "run");
    }
    turn++;
    if (!exited0(o[0].status) || !exited0(o[1].status)) {
      state.SkipWithError(
          (std::string(p->name) + ": " + describe(o[0].status) + ", minimal: " + describe(o[1].status)).c_str());
      break;
    }
    mine += o[0].secs;
    ref += o[1].secs;
    state.SetIterationTime(o[0].secs);
  }
  if (state.error_occurred())
    return;
  std::vector<long> peak[2] = {std::vector<long>(9), std::vector<long>(9)};
  for (size_t k = 0; k < 9; k++)
    for (int me = 0; me < 2; me++) {
      if (p->prepare != nullptr)
        p->prepare();
      peak[me][k] = peak_kib(me == 1 ? p->argv : minimal, "run");
    }
  double kib = static_cast<double>(median(peak[1]));
  double base = static_cast<double>(median(peak[0]));
  state.counters["minimal_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = mine / ref;
  state.counters["peak_kib"] = kib;
  state.counters["peak_ratio"] = kib / base;
  if (!no_ipc_objects())
    state.SkipWithError("the program left an object under key 75");
}

const program programs[] = {
    {"gate2_no_set", {bin + "/gate2"}, nullptr},         {"fifomake_new", {bin + "/fifomake"}, no_fifo},
    {"fifomake_again", {bin + "/fifomake"}, fifo_there}, {"sigself", {bin + "/sigself"}, nullptr},
    {"qclient_no_queue", {bin + "/qclient"}, nullptr},   {"repeat1_0_x", {bin + "/repeat1", "0", "x"}, nullptr},
};

// --- 4. The semaphore rendezvous end to end ---

// True once someone sleeps on semaphore 0 of the set under the key waiting
// for zero: the owner has made, set and raised the set and now waits. False
// if `owner` ended first or nothing happened within a few seconds.
bool owner_waits(pid_t owner) {
  double deadline = now() + 5;
  for (;;) {
    int id = semget(SHARED_KEY, 0, 0);
    if (id >= 0 && semctl(id, /* semnum */ 0, GETZCNT) > 0)
      return true;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(owner), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != 0)
      return false;
    if (now() > deadline)
      return false;
    sched_yield();
  }
}

// The floor: gate1's and gate2's kernel calls by two forked processes, with
// neither exec nor output.
void bare_owner() {
  int id = semget(SHARED_KEY, /* nsems */ 3, CREATE_MODE);
  unsigned short one[3] = {1, 1, 1};
  union semun arg;
  arg.array = one;
  semctl(id, /* semnum */ 0, SETALL, arg);
  struct sembuf up[3] = {{0, 1, SEM_UNDO}, {1, 2, SEM_UNDO}, {2, 3, SEM_UNDO}};
  semop(id, up, 3);
  struct sembuf zero = {0, 0, SEM_UNDO};
  semop(id, &zero, 1);
  semctl(id, /* semnum */ 0, IPC_RMID);
  _exit(0);
}

void bare_peer() {
  int id = semget(SHARED_KEY, /* nsems */ 3, OPEN_MODE);
  struct sembuf down = {0, -2, SEM_UNDO};
  semop(id, &down, 1);
  struct sembuf zero = {0, 0, SEM_UNDO};
  semop(id, &zero, 1);
  _exit(0);
}

pid_t fork_into(void (*fn)()) {
  pid_t pid = start_child();
  if (pid == 0)
    fn();
  return pid;
}

// One rendezvous, from the start of the owner to the end of both; seconds,
// or -1 with `why` set.
double rendezvous(bool lab, std::string &why) {
  double t0 = now();
  pid_t owner = lab ? spawn({bin + "/gate1"}, "run") : fork_into(bare_owner);
  if (!owner_waits(owner)) {
    kill(owner, SIGKILL);
    why = describe(reap(owner).status) + ": the owner never waited on semaphore 0";
    semctl(semget(SHARED_KEY, 0, 0), /* semnum */ 0, IPC_RMID);
    return -1;
  }
  pid_t peer = lab ? spawn({bin + "/gate2"}, "run") : fork_into(bare_peer);
  int ws[2] = {wait_child(owner), wait_child(peer)};
  double t = now() - t0;
  if (!exited0(ws[0]) || !exited0(ws[1])) {
    why = "owner " + describe(ws[0]) + ", peer " + describe(ws[1]);
    return -1;
  }
  if (semget(SHARED_KEY, 0, 0) >= 0) {
    why = "the set outlived the rendezvous";
    return -1;
  }
  return t;
}

void scenario_gates(benchmark::State &state) {
  double mine = 0, ref = 0;
  int turn = 0;
  while (state.KeepRunning()) {
    double t[2] = {-1, -1};
    std::string why;
    for (int k = 0; k < 2 && why.empty(); k++) {
      bool me = (k + turn) % 2 == 0;
      t[me ? 0 : 1] = rendezvous(me, why);
    }
    turn++;
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    mine += t[0];
    ref += t[1];
    state.SetIterationTime(t[0]);
  }
  if (state.error_occurred())
    return;
  state.counters["floor_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = mine / ref;
}

} // namespace

int main(int argc, char *argv[]) {
  if (!isolate()) {
    (void)fprintf(stderr, "ipclab_bench: no private IPC namespace: %s\n", strerror(errno));
    return 1;
  }
  const char *base = getenv("TMPDIR");
  (void)snprintf(tmp, sizeof tmp, "%s/ipclab-bench.XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
  if (mkdtemp(tmp) == nullptr || chdir(tmp) != 0 || mkdir("run", 0700) != 0) {
    (void)fprintf(stderr, "ipclab_bench: %s: %s\n", tmp, strerror(errno));
    return 1;
  }
  for (int sig : caught)
    (void)signal(sig, on_signal);
  devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // cppcheck-suppress invalidFunctionArg ; MAP_ANONYMOUS asks for no file: the descriptor is -1
  void *page = mmap(nullptr, sizeof *stamp, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (devnull < 0 || page == MAP_FAILED) {
    (void)fprintf(stderr, "ipclab_bench: %s\n", strerror(errno));
    remove_tmp();
    return 1;
  }
  stamp = static_cast<struct timespec *>(page);
  make_file("src", copy_size);

  // Each copy takes seconds: one or a few runs are the figure.
  benchmark::RegisterBenchmark("copy_4MiB/one_process_floor", copy_one_process)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("copy_4MiB/forkcopy_vs_two_process_floor", copy_forkcopy)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("forkcopy_syscalls", forkcopy_syscalls)
      ->Arg(16384)
      ->Arg(65536)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("startup/minimal", startup_minimal)
      ->Iterations(300)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  for (const program &p : programs)
    benchmark::RegisterBenchmark(("startup/" + std::string(p.name)).c_str(), startup, &p)
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("scenario/gate1_gate2_vs_bare", scenario_gates)
      ->Iterations(200)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    rc = 1;
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tmp();
  return rc;
}
