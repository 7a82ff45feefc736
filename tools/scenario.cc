// scenario: runs the lab's scenarios one after another, as a person would run
// them from several terminals, and shows on one timeline what each process
// printed, how it ended, and what the kernel objects under key 75 held.
//
// Layout of this file: options and the timeline's output; processes (start,
// watch, end); the kernel objects; strace; waiting and judging; the scenarios
// and their table; isolation and the working directory; main.

#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lab.h"

// --- what the user asked for, and where things are ---

static bool decode_koi8;                     // show KOI8-R letters as UTF-8 (a UTF-8 locale, no --raw)
static bool in_lanes;                        // one column per process instead of a labelled log
static int width = 100;                      // of the terminal, for the lanes
static bool tracing;                         // --trace, with an strace that works here
static bool private_ipc;                     // the objects under key 75 are ours alone
static std::vector<std::string> strace_argv; // strace and its options, before -o
static std::string bindir;                   // the programs, beside this runner
static volatile sig_atomic_t stop_sig;       // the signal that asked the runner to stop

// A C variadic function, as only for one does the compiler check the format
// against the arguments.
[[gnu::format(printf, 1, 2)]] static std::string fmt(const char *f, ...) { // NOLINT(cert-dcl50-cpp)
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  // The analyser loses va_start across the attribute; ap is initialised.
  (void)vsnprintf(buf, sizeof buf, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(ap);
  return buf;
}

static double clock_of(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Numbers from /proc and strace, which write them well formed.
static int number(const char *s) { return static_cast<int>(strtol(s, nullptr, 10)); }
static double seconds_in(const char *s) { return strtod(s, nullptr); }

static std::string slurp(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, n);
  close(fd);
  return s;
}

static std::string signame(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  if (const char *a = sigabbrev_np(sig))
    return std::string("SIG") + a;
#endif
  return fmt("signal %d", sig);
}

// A wait status as a person reads it: "exit 0", "signal 1 (SIGHUP)".
static std::string status_text(int ws) {
  if (WIFEXITED(ws))
    return fmt("exit %d", WEXITSTATUS(ws));
  if (WIFSIGNALED(ws))
    return fmt("signal %d (%s)", WTERMSIG(ws), signame(WTERMSIG(ws)).c_str());
  return fmt("status %#x", ws);
}

// --- one scenario's state ---

struct process {
  std::string label; // its lane's name, or (found, not started) what it runs
  std::string name;  // the command name the kernel gives it now
  int lane = 0;
  pid_t pid = -1;    // the program's own process; under strace, -1 until seen
  pid_t leader = -1; // the child the runner forked: the program or strace
  pid_t group = 0;   // its process group
  pid_t ppid = 0;
  bool started = false; // by the runner; else found as a descendant
  bool traced = false;
  bool looked = false; // /proc has been read once
  int nice = 0;
  std::string waiting; // the blocking call last reported
  std::string now_in;  // the blocking call it sleeps in at the last look
  bool ended = false, status_known = false;
  int status = 0; // as waitpid gives it
  double end_time = 0;
  int pty = -1;        // the runner's side of its terminal
  std::string partial; // bytes of a line not yet ended
  std::vector<std::pair<double, std::string>> lines;
  int data_fd = -1; // the fifo reader's bytes
  std::string data;
  std::string trace_file;
  int trace_fd = -1;
  std::string trace_partial;
};

struct event {
  double t;
  long seq;
  int lane; // -1: across every lane
  std::string label, text;
  bool output;   // bytes a program wrote: decoded when shown
  pid_t pid = 0; // a system call's process, named when shown
};

struct state {
  std::string dir; // the private working directory
  double t0 = 0, t0_real = 0, deadline = 0;
  std::vector<std::string> lanes;
  std::vector<process> procs;
  std::vector<event> queue;
  long seq = 0;
  std::vector<std::string> failures;
  std::vector<std::string> seen; // every object state shown
  std::string sem, shm, msg, fifo;
  std::map<pid_t, std::pair<double, std::string>> unfinished; // strace's split lines
  int semid = -1, shmid = -1, msqid = -1;
};

static state S;

static double now() { return clock_of(CLOCK_MONOTONIC) - S.t0; }
static int runner_lane() { return static_cast<int>(S.lanes.size()) - 2; }
static int kernel_lane() { return static_cast<int>(S.lanes.size()) - 1; }

// --- the timeline ---

// What a program wrote, made safe for the terminal (control bytes as \xNN)
// and, where the locale wants it, with its KOI8-R letters in UTF-8. The
// letter order is the one common/koi8.h encodes with.
static std::string shown(const std::string &bytes) {
  std::string s;
  for (unsigned char b : bytes) {
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      s += fmt("\\x%02x", b);
      continue;
    }
    if (b < 0x80 || !decode_koi8) {
      s += static_cast<char>(b);
      continue;
    }
    char32_t c;
    if (b >= 0xc0)
      c = koi8_order[b & 0x1f] - (b >= 0xe0 ? 0x20 : 0);
    else if (b == 0xa3)
      c = U'ё';
    else if (b == 0xb3)
      c = U'Ё';
    else {
      s += fmt("\\x%02x", b);
      continue;
    }
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// Columns on the screen: a UTF-8 letter takes one, whatever its bytes.
static int columns(const std::string &s) {
  int n = 0;
  for (unsigned char b : s)
    n += !decode_koi8 || (b & 0xc0) != 0x80;
  return n;
}

static std::string pad(const std::string &s, int w) {
  int c = columns(s);
  return c >= w ? s : s + std::string(w - c, ' ');
}

static std::string expand_tabs(const std::string &s) {
  std::string r;
  int col = 0;
  for (char ch : s) {
    if (ch == '\t') {
      do
        r += ' ';
      while (++col % 8);
      continue;
    }
    r += ch;
    col += !decode_koi8 || (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  }
  return r;
}

// The byte at which column `col` begins.
static size_t byte_at(const std::string &s, int col) {
  size_t b = 0;
  for (int c = 0; b < s.size(); b++) {
    bool lead = !decode_koi8 || (static_cast<unsigned char>(s[b]) & 0xc0) != 0x80;
    if (lead && c++ == col)
      break;
  }
  return b;
}

// Rows of at most w columns, broken at a blank where one is near the end.
static std::vector<std::string> wrap(std::string s, int w) {
  std::vector<std::string> v;
  while (columns(s) > w) {
    size_t cut = byte_at(s, w);
    size_t sp = s.rfind(' ', cut);
    bool at_blank = sp != std::string::npos && sp > 0 && columns(s.substr(0, sp)) > w / 2;
    v.push_back(s.substr(0, at_blank ? sp : cut));
    s.erase(0, at_blank ? sp + 1 : cut);
  }
  v.push_back(s);
  return v;
}

static int lane_width() { return std::max(12, (width - 9) / static_cast<int>(S.lanes.size())); }

static void print_lane_header() {
  int w = lane_width();
  std::string head = "    time ", rule = "-------- ";
  for (const auto &l : S.lanes) {
    head += pad(l, w);
    rule += std::string(w - 1, '-') + " ";
  }
  printf("%s\n%s\n", head.c_str(), rule.c_str());
}

static int find_pid(pid_t pid);

static void print(event e) {
  // strace can name a new process before the runner has seen it.
  if (e.label.empty()) {
    int i = find_pid(e.pid);
    e.label = i >= 0 ? S.procs[i].label : fmt("pid %d", e.pid);
  }
  std::string text = e.output ? shown(e.text) : e.text;
  if (!in_lanes) {
    printf("%8.3f  %-11s | %s\n", e.t, e.label.c_str(), text.c_str());
    return;
  }
  if (e.lane < 0) {
    printf("%8.3f %s\n", e.t, text.c_str());
    return;
  }
  int w = lane_width();
  bool call = !e.output && e.text.compare(0, 2, "~ ") == 0;
  if (e.label != S.lanes[e.lane])
    text = e.label + ": " + text;
  auto rows = wrap(expand_tabs(text), w - 1);
  // A system call can be long; the plain log (--plain) keeps it whole.
  if (rows.size() > 3 && call) {
    rows.resize(3);
    rows[2] = wrap(rows[2], w - 3)[0] + "..";
  }
  for (size_t r = 0; r < rows.size(); r++) {
    if (r == 0)
      printf("%8.3f ", e.t);
    else
      printf("         ");
    printf("%*s%s\n", e.lane * w, "", rows[r].c_str());
  }
}

// Under --trace, strace's lines arrive a little after the moment they tell
// of: events wait this long, then go out in the order of their time.
static double hold() { return tracing ? 0.3 : 0; }

static void flush_events(bool all) {
  std::stable_sort(S.queue.begin(), S.queue.end(),
                   [](const event &a, const event &b) { return a.t < b.t || (a.t == b.t && a.seq < b.seq); });
  double limit = now() - hold();
  size_t k = 0;
  while (k < S.queue.size() && (all || S.queue[k].t <= limit))
    print(S.queue[k++]);
  S.queue.erase(S.queue.begin(), S.queue.begin() + static_cast<std::ptrdiff_t>(k));
}

static void emit(int lane, const std::string &label, const std::string &text, bool output = false, double t = -1) {
  S.queue.push_back({t < 0 ? now() : t, S.seq++, lane, label, text, output});
  if (!tracing)
    flush_events(false);
}

// The runner's own doings and remarks.
static void say(const std::string &text) { emit(runner_lane(), "[runner]", text); }
// Across every lane: the copier's side-by-side view.
static void wide(const std::string &text) { emit(-1, "[runner]", text); }

static void kernel(const std::string &text) {
  emit(kernel_lane(), "[kernel]", text);
  S.seen.push_back(text);
}

static void tell(int i, const std::string &text, double t = -1) {
  emit(S.procs[i].lane, S.procs[i].label, text, false, t);
}

static void fail(const std::string &what) {
  S.failures.push_back(what);
  say("NOT AS EXPECTED: " + what);
}

static bool expect(bool ok, const std::string &what) {
  if (!ok)
    fail(what);
  return ok;
}

// --- processes ---

static int lane_of(const std::string &label) {
  for (size_t i = 0; i < S.lanes.size(); i++)
    if (S.lanes[i] == label)
      return static_cast<int>(i);
  return runner_lane();
}

static int find_pid(pid_t pid) {
  for (size_t i = 0; i < S.procs.size(); i++)
    if (S.procs[i].pid == pid || S.procs[i].leader == pid)
      return static_cast<int>(i);
  return -1;
}

// A process found as a descendant, by the name it runs.
static int find_named(const std::string &name) {
  for (size_t i = 0; i < S.procs.size(); i++)
    if (!S.procs[i].started && S.procs[i].name == name)
      return static_cast<int>(i);
  return -1;
}

static pid_t pid_of(int i) { return i >= 0 ? S.procs[i].pid : -1; }
static bool ended(int i) { return i < 0 || S.procs[i].ended; }
static bool waiting_in(int i, const char *call) { return i >= 0 && !S.procs[i].ended && S.procs[i].now_in == call; }
static const std::vector<std::pair<double, std::string>> &lines(int i) { return S.procs[i].lines; }

static void read_terminals(bool to_end);

static void mark_ended(int i, int ws, bool known, double t = -1) {
  // What it wrote before it ended comes first.
  if (!S.procs[i].ended)
    read_terminals(false);
  process &p = S.procs[i];
  if (p.ended) {
    if (known && !p.status_known) {
      p.status = ws;
      p.status_known = true;
    }
    return;
  }
  p.ended = true;
  p.status_known = known;
  p.status = ws;
  p.end_time = t < 0 ? now() : t;
  pid_t pid = p.pid > 0 ? p.pid : p.leader;
  if (known) {
    tell(i, fmt("(pid %d ended: %s)", pid, status_text(ws).c_str()), p.end_time);
    return;
  }
  int parent = find_pid(p.ppid);
  std::string who = parent >= 0 ? S.procs[parent].name : "its parent";
  tell(i, fmt("(pid %d ended; %s collected its status)", pid, who.c_str()), p.end_time);
}

// In the child, before exec: what a shell gives a job it starts, a terminal
// for its output, and death with the runner should the runner be killed.
static void child_setup(pid_t group, int tty, int keep) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++)
    (void)signal(sig, SIG_DFL);
  setpgid(0, group);
  int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(tty, 1);
  dup2(tty, 2);
  int from = 3;
  if (keep >= 0)
    dup2(keep, from++);
  for (int fd = from; fd < 1024; fd++)
    close(fd);
  if (chdir(S.dir.c_str()) != 0)
    _exit(126);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// A terminal in raw mode: the bytes arrive as written, no "\r\n" for "\n".
static bool open_terminal(int &ours, int &theirs) {
  if (openpty(&ours, &theirs, nullptr, nullptr, nullptr) != 0) {
    fail(fmt("openpty: %s", strerror(errno)));
    return false;
  }
  struct termios t;
  if (tcgetattr(theirs, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(theirs, TCSANOW, &t);
  }
  fcntl(ours, F_SETFL, O_NONBLOCK);
  fcntl(ours, F_SETFD, FD_CLOEXEC);
  return true;
}

static int add_started(const std::string &label, pid_t pid, pid_t group, int pty) {
  process p;
  p.label = label;
  p.lane = lane_of(label);
  p.leader = pid;
  p.group = group ? group : pid;
  p.started = true;
  p.pty = pty;
  p.nice = getpriority(PRIO_PROCESS, 0); // a child starts with the runner's
  S.procs.push_back(p);
  int i = static_cast<int>(S.procs.size()) - 1;
  if (pid < 0)
    mark_ended(i, 0, false);
  return i;
}

// Starts a command from the working directory, as a person types it there,
// with standard output and error on a terminal of its own and, when `group`
// is given, in that process group.
static int start(const std::string &label, const std::vector<std::string> &argv, pid_t group = 0) {
  int ours, theirs;
  if (!open_terminal(ours, theirs))
    return add_started(label, -1, 0, -1);
  std::string trace_file = S.dir + "/.trace/" + std::to_string(S.procs.size());
  std::vector<std::string> full;
  if (tracing) {
    full = strace_argv;
    full.insert(full.end(), {"-o", trace_file, "--"});
  }
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  args.reserve(full.size() + 1);
  for (auto &a : full)
    args.push_back(a.data());
  args.push_back(nullptr);

  (void)fflush(stdout);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    child_setup(group, theirs, -1);
    if (getppid() != parent)
      _exit(126);
    execvp(args[0], args.data());
    dprintf(2, "scenario: cannot start %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  if (pid < 0)
    fail(fmt("fork: %s", strerror(errno)));
  else
    setpgid(pid, group ? group : pid); // both sides, so it holds whichever runs first
  close(theirs);
  int i = add_started(label, pid, group, ours);
  process &p = S.procs[i];
  p.name = argv[0].substr(argv[0].rfind('/') + 1);
  std::string cmd;
  for (const auto &a : argv)
    cmd += (cmd.empty() ? "" : " ") + a;
  std::string in_group = group ? fmt(", in process group %d", group) : "";
  if (tracing) {
    p.traced = true;
    p.trace_file = trace_file;
    tell(i, fmt("(starts %s under strace%s)", cmd.c_str(), in_group.c_str()));
  } else if (pid > 0) {
    p.pid = pid;
    tell(i, fmt("(pid %d: %s%s)", pid, cmd.c_str(), in_group.c_str()));
  }
  return i;
}

// What the reader reports of a read: whole records, or the bytes escaped.
static std::string records(const char *buf, ssize_t n) {
  static const char record[6] = {'h', 'e', 'l', 'l', 'o', '\0'};
  bool whole = n % 6 == 0;
  for (ssize_t k = 0; whole && k < n; k += 6)
    whole = memcmp(buf + k, record, 6) == 0;
  if (whole)
    return fmt("%zd x \"hello\\0\"", n / 6);
  std::string s;
  for (ssize_t k = 0; k < n; k++)
    s += buf[k] >= 0x20 && buf[k] < 0x7f ? std::string(1, buf[k]) : fmt("\\x%02x", static_cast<unsigned char>(buf[k]));
  return "\"" + s + "\"";
}

// The reader the named pipe needs, as `od -c fifo` is in a second terminal.
// Its open of "fifo" releases the writers waiting in theirs; the bytes also
// go to the runner (descriptor 3) to be judged.
static int reader_main() {
  int fd = open("fifo", O_RDONLY);
  if (fd < 0) {
    printf("cannot open fifo: %s\n", strerror(errno));
    return 1;
  }
  char buf[4096];
  long total = 0;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    total += n;
    [[maybe_unused]] ssize_t w = write(3, buf, n);
    printf("read %zd bytes: %s\n", n, records(buf, n).c_str());
  }
  printf("end of file after %ld bytes: no writer holds the pipe any more\n", total);
  return 0;
}

static int start_reader(const std::string &label) {
  int ours, theirs, data[2];
  if (!open_terminal(ours, theirs))
    return add_started(label, -1, 0, -1);
  if (pipe2(data, O_CLOEXEC) != 0) {
    fail(fmt("pipe: %s", strerror(errno)));
    close(ours);
    close(theirs);
    return add_started(label, -1, 0, -1);
  }
  (void)fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    child_setup(0, theirs, data[1]);
    (void)fflush(stdout);
    _exit(reader_main());
  }
  if (pid > 0)
    setpgid(pid, pid);
  close(theirs);
  close(data[1]);
  fcntl(data[0], F_SETFL, O_NONBLOCK);
  int i = add_started(label, pid, 0, ours);
  S.procs[i].data_fd = data[0];
  S.procs[i].name = label;
  if (pid > 0) {
    S.procs[i].pid = pid;
    tell(i, fmt("(pid %d: the runner's reader opens fifo for reading)", pid));
  }
  return i;
}

static void signal_proc(int i, int sig, const std::string &why) {
  say(fmt("kill -%s %d   (%s; %s)", signame(sig).c_str() + 3, pid_of(i), S.procs[i].name.c_str(), why.c_str()));
  if (pid_of(i) > 0)
    kill(pid_of(i), sig);
}

static void line_of(int i, const std::string &line) {
  S.procs[i].lines.push_back({now(), line});
  emit(S.procs[i].lane, S.procs[i].label, line, true);
}

static void read_terminals(bool to_end) {
  for (size_t i = 0; i < S.procs.size(); i++) {
    process &p = S.procs[i];
    if (p.data_fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(p.data_fd, buf, sizeof buf)) > 0)
        p.data.append(buf, n);
      if (n == 0) {
        close(p.data_fd);
        p.data_fd = -1;
      }
    }
    if (p.pty < 0)
      continue;
    char buf[4096];
    ssize_t n;
    while ((n = read(p.pty, buf, sizeof buf)) > 0) {
      p.partial.append(buf, n);
      for (size_t nl; (nl = p.partial.find('\n')) != std::string::npos;) {
        std::string line = p.partial.substr(0, nl);
        p.partial.erase(0, nl + 1);
        line_of(static_cast<int>(i), line);
      }
    }
    // EIO: every holder of the terminal's other side has closed it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || to_end) {
      if (!p.partial.empty())
        line_of(static_cast<int>(i), p.partial);
      p.partial.clear();
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(p.pty);
        p.pty = -1;
      }
    }
  }
}

// Collects what ended among the runner's children: the programs it started
// and, as the runner is a subreaper, the orphans of their launchers.
static bool reap() {
  for (;;) {
    int ws;
    pid_t pid = waitpid(-1, &ws, WNOHANG);
    if (pid == 0)
      return true;
    if (pid < 0)
      return errno != ECHILD;
    int i = find_pid(pid);
    if (i < 0) {
      say(fmt("(pid %d, which the runner had not seen, ended: %s)", pid, status_text(ws).c_str()));
      continue;
    }
    // strace ends as the program it ran did.
    mark_ended(i, ws, true);
  }
}

struct procinfo {
  char state = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  int nice = 0;
  int exit_code = 0;
  std::string comm;
};

static bool read_proc(pid_t pid, procinfo &pi) {
  std::string s = slurp(fmt("/proc/%d/stat", pid));
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= s.size())
    return false;
  pi.comm = s.substr(open + 1, close - open - 1);
  std::vector<std::string> f;
  for (size_t at = close + 2; at < s.size();) {
    size_t sp = s.find(' ', at);
    f.push_back(s.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    at = sp == std::string::npos ? s.size() : sp + 1;
  }
  if (f.size() < 17)
    return false;
  pi.state = f[0][0];
  pi.ppid = number(f[1].c_str());
  pi.group = number(f[2].c_str());
  pi.nice = number(f[16].c_str());
  pi.exit_code = f.size() > 49 ? number(f[49].c_str()) : 0;
  return true;
}

static std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> v;
  std::string s = slurp(fmt("/proc/%d/task/%d/children", pid, pid));
  for (const char *p = s.c_str(); *p;) {
    char *end;
    long k = strtol(p, &end, 10);
    if (end == p)
      break;
    v.push_back(static_cast<pid_t>(k));
    p = end;
  }
  return v;
}

// The blocking calls worth naming, by the numbers /proc/PID/syscall gives.
// The C library's semop is semtimedop, its sleep clock_nanosleep.
static const char *call_name(long nr) {
  static const struct {
    long nr;
    const char *name;
  } calls[] = {
#ifdef SYS_semop
      {SYS_semop, "semop"},
#endif
#ifdef SYS_semtimedop
      {SYS_semtimedop, "semop"},
#endif
#ifdef SYS_semtimedop_time64
      {SYS_semtimedop_time64, "semop"},
#endif
#ifdef SYS_msgrcv
      {SYS_msgrcv, "msgrcv"},
#endif
#ifdef SYS_msgsnd
      {SYS_msgsnd, "msgsnd"},
#endif
#ifdef SYS_open
      {SYS_open, "open"},
#endif
      {SYS_openat, "open"},
      {SYS_rt_sigsuspend, "sigsuspend"},
#ifdef SYS_pause
      {SYS_pause, "pause"},
#endif
      {SYS_nanosleep, "sleep"},
      {SYS_clock_nanosleep, "sleep"},
#ifdef SYS_clock_nanosleep_time64
      {SYS_clock_nanosleep_time64, "sleep"},
#endif
      {SYS_wait4, "wait"},
      {SYS_waitid, "wait"},
      {SYS_read, "read"},
      {SYS_write, "write"},
  };
  for (const auto &c : calls)
    if (c.nr == nr)
      return c.name;
  return nullptr;
}

static void add_descendant(pid_t pid, int parent) {
  process q;
  q.pid = pid;
  q.ppid = S.procs[parent].pid;
  q.lane = S.procs[parent].lane;
  q.traced = S.procs[parent].traced;
  q.nice = S.procs[parent].nice;
  procinfo pi;
  q.name = read_proc(pid, pi) ? pi.comm : "?";
  q.label = q.name;
  S.procs.push_back(q);
  tell(parent, fmt("(pid %d forks pid %d)", S.procs[parent].pid, pid));
}

// One look at every live process: its name (an exec changes it), its
// parent (an orphan's changes), its nice value, the call it sleeps in, its
// new children, its end where the runner is not the one to collect it.
static void look_at_processes() {
  for (size_t k = 0; k < S.procs.size(); k++) {
    int i = static_cast<int>(k);
    if (S.procs[i].ended)
      continue;
    // Under --trace the program's pid comes with strace's first line.
    if (S.procs[i].pid < 0)
      continue;
    process &p = S.procs[i];
    procinfo pi;
    bool there = read_proc(p.pid, pi);
    if (!there || pi.state == 'Z' || pi.state == 'X') {
      if (there && pi.ppid != getpid())
        mark_ended(i, pi.exit_code, true); // a zombie still shows its status
      else if (!there && !p.traced && p.ppid != getpid() && p.leader != p.pid)
        mark_ended(i, 0, false); // its parent took the status first
      continue;
    }
    if (!p.looked) {
      p.looked = true;
      p.ppid = pi.ppid;
      if (p.started)
        p.name = pi.comm;
    }
    if (pi.comm != p.name) {
      p.name = pi.comm;
      if (!p.started) {
        p.label = p.name;
        tell(i, fmt("(pid %d runs %s)", p.pid, p.name.c_str()));
      }
    }
    if (pi.ppid != p.ppid) {
      p.ppid = pi.ppid;
      if (pi.ppid == getpid() && !p.started)
        tell(i, fmt("(pid %d lost its parent: the runner adopts it, as init would)", p.pid));
    }
    if (pi.nice != p.nice) {
      p.nice = pi.nice;
      tell(i, fmt("(pid %d now runs at nice %d)", p.pid, pi.nice));
    }
    p.now_in.clear();
    if (pi.state == 'S' || pi.state == 'D') {
      std::string sc = slurp(fmt("/proc/%d/syscall", p.pid));
      const char *call = sc.empty() || sc.compare(0, 7, "running") == 0 ? nullptr : call_name(number(sc.c_str()));
      if (call) {
        p.now_in = call;
        if (p.waiting != call) {
          p.waiting = call;
          // Its writes before the call are on the terminal already.
          read_terminals(false);
          tell(i, fmt("(waits in %s)", call));
        }
      }
    }
    pid_t self = S.procs[i].pid;
    for (pid_t kid : children_of(self))
      if (find_pid(kid) < 0)
        add_descendant(kid, i);
  }
  // A launcher and its short-lived child can come and go between two looks,
  // leaving an orphan the runner never saw: its process group tells whose.
  for (pid_t kid : children_of(getpid())) {
    procinfo pi;
    if (find_pid(kid) >= 0 || !read_proc(kid, pi))
      continue;
    auto owner = std::find_if(S.procs.begin(), S.procs.end(),
                              [&](const process &p) { return p.started && p.group == pi.group; });
    if (owner == S.procs.end())
      continue;
    process q;
    q.pid = kid;
    q.ppid = pi.ppid;
    q.lane = owner->lane;
    q.traced = owner->traced;
    q.nice = owner->nice;
    q.name = q.label = pi.comm;
    S.procs.push_back(q);
    tell(static_cast<int>(S.procs.size()) - 1,
         fmt("(pid %d lost its parent: the runner adopts it, as init would)", kid));
  }
}

// --- the kernel objects under key 75, and "fifo" ---

static std::string mode_string(mode_t m) {
  std::string s = S_ISFIFO(m) ? "p" : "-";
  const char *rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; b++)
    s += (m & (0400 >> b)) ? rwx[b] : '-';
  return s;
}

static void look_at_objects() {
  std::string sem;
  int id = semget(SHARED_KEY, 0, 0);
  struct semid_ds sds {};
  union semun arg;
  arg.buf = &sds;
  if (id >= 0 && semctl(id, /* semnum */ 0, IPC_STAT, arg) == 0) {
    if (id != S.semid)
      kernel(fmt("sem set id %d made under key 75: %lu semaphores, mode %o", id,
                 static_cast<unsigned long>(sds.sem_nsems), sds.sem_perm.mode & 0777));
    std::vector<unsigned short> v(sds.sem_nsems);
    arg.array = v.data();
    if (semctl(id, /* semnum */ 0, GETALL, arg) == 0) {
      sem = "sem";
      for (unsigned short x : v)
        sem += " " + std::to_string(x);
    }
  }
  S.semid = id;
  if (sem != S.sem)
    kernel(sem.empty() ? "sem set removed" : sem);
  S.sem = sem;

  // A removed segment lives on, off the key, until its last detach.
  std::string shm;
  struct shmid_ds ds {};
  id = shmget(SHARED_KEY, 0, 0);
  if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) {
    if (id != S.shmid)
      kernel(fmt("shm segment id %d made under key 75: %zu bytes, mode %o", id, static_cast<size_t>(ds.shm_segsz),
                 ds.shm_perm.mode & 0777));
    S.shmid = id;
    shm = fmt("shm %lu attached", static_cast<unsigned long>(ds.shm_nattch));
  } else if (S.shmid >= 0 && shmctl(S.shmid, IPC_STAT, &ds) == 0) {
    shm = fmt("shm segment off the key, %lu attached: it goes with the last detach",
              static_cast<unsigned long>(ds.shm_nattch));
  } else {
    S.shmid = -1;
  }
  if (shm != S.shm)
    kernel(shm.empty() ? "shm segment removed" : shm);
  S.shm = shm;

  std::string msg;
  struct msqid_ds q {};
  id = msgget(SHARED_KEY, 0);
  if (id >= 0 && msgctl(id, IPC_STAT, &q) == 0) {
    if (id != S.msqid)
      kernel(fmt("msg queue id %d made under key 75, mode %o", id, q.msg_perm.mode & 0777));
    unsigned long n = q.msg_qnum;
    msg = fmt("msg %lu message%s", n, n == 1 ? "" : "s");
  }
  S.msqid = id;
  if (msg != S.msg)
    kernel(msg.empty() ? "msg queue removed" : msg);
  S.msg = msg;

  std::string fifo;
  struct stat st;
  if (lstat((S.dir + "/fifo").c_str(), &st) == 0)
    fifo = S_ISFIFO(st.st_mode) ? "fifo " + mode_string(st.st_mode) : "fifo (not a named pipe)";
  if (fifo != S.fifo)
    kernel(fifo.empty() ? "fifo removed" : fifo);
  S.fifo = fifo;
}

// --- strace ---

// One line of strace -f -ttt -T: "PID SECONDS.MICROS what <DURATION>".
static void trace_line(int owner, const std::string &line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos)
    return;
  pid_t pid = S.procs[owner].pid;
  std::string ts = line.substr(0, sp);
  size_t at = line.find_first_not_of(' ', sp);
  if (ts.find('.') == std::string::npos) {
    pid = number(ts.c_str());
    sp = line.find(' ', at);
    if (sp == std::string::npos)
      return;
    ts = line.substr(at, sp - at);
    at = line.find_first_not_of(' ', sp);
  }
  if (at == std::string::npos)
    return;
  std::string what = line.substr(at);
  double t = seconds_in(ts.c_str()) - S.t0_real;
  // The first line is the program's execve; strace's other children (it
  // tries its seccomp filter in one) are not traced.
  if (S.procs[owner].pid < 0) {
    S.procs[owner].pid = pid;
    tell(owner, fmt("(pid %d: the program, under strace)", pid), t);
  }
  int i = find_pid(pid);
  int lane = i >= 0 ? S.procs[i].lane : S.procs[owner].lane;

  if (what.compare(0, 4, "+++ ") == 0) {
    int ws = -1;
    if (what.compare(0, 16, "+++ exited with ") == 0)
      ws = number(what.c_str() + 16) << 8;
    for (int sig = 1; sig < NSIG && ws < 0; sig++)
      if (what.compare(0, 14 + signame(sig).size() + 1, "+++ killed by " + signame(sig) + " ") == 0)
        ws = sig;
    if (i >= 0 && ws >= 0)
      mark_ended(i, ws, true, t);
    return;
  }
  // A call that another process's line interrupts comes in two halves:
  // its start, "<unfinished ...>", then "<... NAME resumed>" and the rest.
  size_t cut = what.find(" <unfinished ...>");
  if (cut != std::string::npos) {
    S.unfinished[pid] = {t, what.substr(0, cut)};
    return;
  }
  if (what.compare(0, 4, "<...") == 0) {
    size_t name_end = what.find(" resumed>");
    auto first = S.unfinished.find(pid);
    if (name_end == std::string::npos || first == S.unfinished.end())
      return;
    t = first->second.first;
    what = first->second.second + what.substr(name_end + 9);
    S.unfinished.erase(first);
  }
  // The loader opens its libraries by absolute names: only the program's
  // own opens, of names like "fifo", say something here.
  std::string name = what.substr(0, what.find('('));
  if (name == "openat" || name == "open" || name == "creat") {
    size_t q = what.find('"');
    if (q != std::string::npos && what[q + 1] == '/')
      return;
  }
  size_t lt = what.rfind(" <");
  if (!what.empty() && what.back() == '>' && lt != std::string::npos) {
    double took = seconds_in(what.c_str() + lt + 2);
    what.erase(lt);
    t += took; // shown when it returned: a blocking call's result comes only then
    if (took >= 0.01)
      what += fmt("   [%.3f s in the call]", took);
  }
  if (what.size() > 200) {
    what.resize(197);
    what += "...";
  }
  // Named when shown: by then the runner knows what the process runs.
  S.queue.push_back({t, S.seq++, lane, "", "~ " + what, false, pid});
}

static void read_traces() {
  for (size_t i = 0; i < S.procs.size(); i++) {
    process &p = S.procs[i];
    if (p.trace_file.empty())
      continue;
    if (p.trace_fd < 0 && (p.trace_fd = open(p.trace_file.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
      continue;
    char buf[8192];
    for (ssize_t n; (n = read(S.procs[i].trace_fd, buf, sizeof buf)) > 0;) {
      S.procs[i].trace_partial.append(buf, n);
      for (size_t nl; (nl = S.procs[i].trace_partial.find('\n')) != std::string::npos;) {
        std::string line = S.procs[i].trace_partial.substr(0, nl);
        S.procs[i].trace_partial.erase(0, nl + 1);
        trace_line(static_cast<int>(i), line);
      }
    }
  }
}

static std::string find_in_path(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string f = (d.empty() ? "." : d) + "/" + name;
    if (access(f.c_str(), X_OK) == 0)
      return f;
    if (colon == std::string::npos)
      break;
    at = colon + 1;
  }
  return "";
}

// Whether strace with these options can trace here at all: ptrace may be
// forbidden (a container's seccomp policy, a user namespace). On failure
// `why` holds strace's first line.
static bool strace_works(std::vector<std::string> argv, std::string &why) {
  argv.insert(argv.end(), {"-o", "/dev/null", "--", "true"});
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (auto &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return false;
  (void)fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, n);
  close(out[0]);
  int ws = 0;
  if (pid > 0)
    waitpid(pid, &ws, 0);
  why = said.substr(0, said.find('\n'));
  return pid > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

static void set_up_tracing() {
  std::string path = find_in_path("strace");
  if (path.empty()) {
    printf("scenario: --trace: strace is not installed; going on without it\n");
    return;
  }
  // "?": a call this machine lacks (mknod on some) is no error.
  std::string calls = "trace=?semop,?semtimedop,?shmat,?msgsnd,?msgrcv,?mknodat,?mknod,?openat,?open,?creat,"
                      "?kill,?fork,?vfork,?clone,?clone3,?execve,?wait4";
  std::vector<std::string> argv = {path, "-f", "-q", "-ttt", "-T", "--seccomp-bpf", "-e", calls, "-e", "signal=all"};
  std::string why;
  if (!strace_works(argv, why)) {
    // Older kernels and stracees lack the seccomp filter; it only speeds things up.
    argv.erase(std::find(argv.begin(), argv.end(), "--seccomp-bpf"));
    if (!strace_works(argv, why)) {
      printf("scenario: --trace: strace cannot trace here (%s); going on without it\n", why.c_str());
      return;
    }
  }
  strace_argv = argv;
  tracing = true;
}

// --- waiting and judging ---

// One round: wait a moment for output, then look at everything once.
static void tick(int ms) {
  std::vector<struct pollfd> fds;
  for (const auto &p : S.procs) {
    if (p.pty >= 0)
      fds.push_back({p.pty, POLLIN, 0});
    if (p.data_fd >= 0)
      fds.push_back({p.data_fd, POLLIN, 0});
  }
  struct timespec ts = {0, ms * 1000000L};
  ppoll(fds.data(), fds.size(), &ts, nullptr);
  read_terminals(false);
  read_traces();
  look_at_objects();
  // A launcher's children first: their ends come before the launcher's.
  look_at_processes();
  reap();
  flush_events(false);
}

// Runs the timeline until `cond` holds; at the step's limit or the
// scenario's deadline it says what it waited for and gives up.
static bool until(const std::function<bool()> &cond, double seconds, const std::string &what) {
  double start = clock_of(CLOCK_MONOTONIC);
  double limit = std::min(start + seconds, S.deadline);
  for (;;) {
    if (stop_sig)
      return false;
    if (cond()) {
      tick(0); // the objects once more, as they are now that it holds
      return true;
    }
    if (clock_of(CLOCK_MONOTONIC) >= limit) {
      fail(fmt("gave up after %.1f s waiting for %s", clock_of(CLOCK_MONOTONIC) - start, what.c_str()));
      return false;
    }
    tick(1);
  }
}

static bool seen(const std::string &state) { return std::find(S.seen.begin(), S.seen.end(), state) != S.seen.end(); }

static std::string quoted(const std::string &bytes) { return "\"" + shown(bytes) + "\""; }

static std::string how_ended(int i) {
  const process &p = S.procs[i];
  if (!p.ended)
    return "it is still running";
  return p.status_known ? "it ended with " + status_text(p.status) : "its status is unknown";
}

static bool expect_status(int i, int ws, const std::string &what) {
  const process &p = S.procs[i];
  bool same = p.ended && p.status_known &&
              (WIFEXITED(ws) ? WIFEXITED(p.status) && WEXITSTATUS(p.status) == WEXITSTATUS(ws)
                             : WIFSIGNALED(p.status) && WTERMSIG(p.status) == WTERMSIG(ws));
  return expect(same, fmt("%s ends with %s: %s", p.label.c_str(), status_text(ws).c_str(), what.c_str()) + " (" +
                          how_ended(i) + ")");
}

static int exit_status(int code) { return code << 8; }

// The lines of process i, each one of its alternatives, in order.
static bool expect_lines(int i, const std::vector<std::vector<std::string>> &want) {
  const auto &got = lines(i);
  bool ok = true;
  for (size_t n = 0; n < want.size(); n++) {
    bool match = n < got.size() && std::find(want[n].begin(), want[n].end(), got[n].second) != want[n].end();
    if (!match) {
      std::string alts;
      for (const auto &w : want[n])
        alts += (alts.empty() ? "" : " or ") + quoted(w);
      ok = expect(false, fmt("%s line %zu is ", S.procs[i].label.c_str(), n + 1) + alts + ", not " +
                             (n < got.size() ? quoted(got[n].second) : std::string("missing")));
    }
  }
  if (got.size() > want.size())
    ok = expect(false, fmt("%s prints %zu lines, not %zu", S.procs[i].label.c_str(), want.size(), got.size()));
  return ok;
}

static bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }
static bool ends_with(const std::string &s, const std::string &e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

#define K(s) std::string(s##_koi8)

// --- the scenarios ---

static void run_sem() {
  int g1 = start("gate1", {"./gate1"});
  if (!until([&] { return waiting_in(g1, "semop"); }, 5, "gate1 to wait in semop"))
    return;
  int g2 = start("gate2", {"./gate2"});
  if (!until([&] { return ended(g1) && ended(g2); }, 5, "gate1 and gate2 to end"))
    return;
  expect(seen("sem 2 3 4"), "the set holds 2 3 4 while gate1 waits");
  expect_lines(g1, {{K("sem:Начальные значения семафоров 1  1  1")},
                    {K("sem: Значения семафоров 2  3  4")},
                    {K("gate1: Значения семафоров 0  3  4"), K("gate1: Значения семафоров 2  3  4")}});
  // gate2's second reading fails, and repeats the first, when gate1 has
  // removed the set before it.
  expect_lines(g2, {{K("gate2: Значения семафоров 2  3  4")},
                    {K("gate2: Значения семафоров 0  3  4"), K("gate2: Значения семафоров 2  3  4")}});
  expect_status(g1, exit_status(0), "its cleanup removed the set");
  expect_status(g2, exit_status(0), "main returns 0");
  if (lines(g1).size() == 3 && lines(g1)[2].second == K("gate1: Значения семафоров 2  3  4"))
    say("gate1 read after gate2 had ended: the kernel had given gate2's 2 back to semaphore 0");
}

static void run_shm() {
  int s2 = start("seg2", {"./seg2"});
  if (!until([&] { return ended(s2) || S.procs[s2].nice == 19; }, 5, "seg2 to lower its priority"))
    return;
  say("seg2 polls for the segment, at nice 19, printing nothing");
  int s1 = start("seg1", {"./seg1"});
  if (!until([&] { return ended(s1) && ended(s2); }, 5, "seg1 and seg2 to end"))
    return;
  std::string pid = std::to_string(pid_of(s1));
  const auto &l1 = lines(s1), &l2 = lines(s2);
  expect(l1.size() == 3 && starts_with(l1[0].second, "seg1:shmid=") && starts_with(l1[1].second, K("seg1: адрес-")) &&
             ends_with(l1[1].second, K("\tзначение-") + pid) && starts_with(l1[2].second, K("seg1: адрес-")) &&
             ends_with(l1[2].second, K("\tзначение-10")),
         "seg1 prints its attachments, then its pid and 10 as the list of the words");
  // seg1 stores word 0 before word 1: seg2 may find word 1 still zero.
  expect((l2.size() == 2 || l2.size() == 3) && starts_with(l2[0].second, K("seg2: shmid=")) &&
             ends_with(l2[0].second, " ") && ends_with(l2[1].second, K("\tзначение-") + pid) &&
             (l2.size() == 2 || ends_with(l2[2].second, K("\tзначение-10"))),
         "seg2 prints its attachment, then seg1's pid and 10");
  expect_status(s1, exit_status(128 + SIGHUP), "seg2's SIGHUP ran its cleanup, which removed the segment");
  expect_status(s2, exit_status(0), "it sent the SIGHUP to the pid in word 0 and returned");
}

static void run_msg() {
  int srv = start("qserver", {"./qserver"});
  if (!until([&] { return waiting_in(srv, "msgrcv") && !S.msg.empty(); }, 5, "qserver to wait in msgrcv"))
    return;
  int c1 = start("qclient#1", {"./qclient"});
  int c2 = start("qclient#2", {"./qclient"});
  if (!until([&] { return ended(c1) && ended(c2); }, 5, "both clients to end"))
    return;
  // The server prints its line after its msgsnd, so after the client may have ended.
  until([&] { return lines(srv).size() >= 2 || ended(srv); }, 2, "qserver's two lines");
  for (int c : {c1, c2}) {
    expect_lines(c, {{fmt("Клиент: Получил от процесса с pid %d"_koi8, pid_of(srv))}});
    std::string replied = fmt("qserver: replied to %d", pid_of(c));
    expect(std::any_of(lines(srv).begin(), lines(srv).end(), [&](const auto &l) { return l.second == replied; }),
           "qserver prints \"" + replied + "\"");
    expect_status(c, exit_status(0), "main returns 0");
  }
  signal_proc(srv, SIGTERM, "the server runs until a signal ends it");
  if (!until([&] { return ended(srv); }, 5, "qserver to end"))
    return;
  expect_status(srv, exit_status(0), "it removes the queue on SIGTERM");
  expect(seen("msg 0 messages"), "the queue was seen, empty, while qserver waited");
}

static void run_fifo() {
  int mk = start("fifomake", {"./fifomake"});
  if (!until([&] { return ended(mk); }, 5, "fifomake to end"))
    return;
  expect_status(mk, exit_status(0), "it made the named pipe");
  expect(starts_with(S.fifo, "fifo p"), "\"fifo\" is a named pipe");
  int w1 = start("fifowrite1", {"./fifowrite1"});
  int w2 = start("fifowrite2", {"./fifowrite2"});
  if (!until([&] { return waiting_in(w1, "open") && waiting_in(w2, "open"); }, 5, "both writers to wait in open"))
    return;
  say("both writers wait in their open until a reader opens the pipe");
  int rd = start_reader("reader");
  if (!until([&] { return ended(w1) && ended(w2) && ended(rd); }, 5, "the writers and the reader to end"))
    return;
  read_terminals(false);
  const std::string &got = S.procs[rd].data;
  bool whole = got.size() == 108;
  for (size_t k = 0; whole && k < got.size(); k += 6)
    whole = got.compare(k, 6, std::string("hello\0", 6)) == 0;
  expect(whole, fmt("the reader gets 108 bytes, 18 whole records \"hello\\0\" (it got %zu bytes)", got.size()));
  expect_lines(w1, {});
  expect_lines(w2, std::vector<std::vector<std::string>>(9, {""}));
  expect_status(w1, exit_status(0), "main returns 0");
  expect_status(w2, exit_status(0), "main returns 0");
  expect_status(rd, exit_status(0), "end of file");
}

// The bytes that landed late, found by walking the target along the source.
// A target byte is the next source byte in order where it can be; else a
// byte held back earlier; else the source bytes before it are the held ones.
struct move {
  size_t from, to;
};

static std::vector<move> late_bytes(const std::string &src, const std::string &dst) {
  std::vector<move> moves;
  std::vector<size_t> held;
  size_t i = 0;
  for (size_t j = 0; j < dst.size(); j++) {
    if (i < src.size() && src[i] == dst[j]) {
      i++;
      continue;
    }
    auto h = std::find_if(held.begin(), held.end(), [&](size_t k) { return src[k] == dst[j]; });
    if (h != held.end()) {
      moves.push_back({*h, j});
      held.erase(h);
      continue;
    }
    while (i < src.size() && src[i] != dst[j])
      held.push_back(i++);
    i++;
  }
  return moves;
}

// The source and the target side by side where a byte came late, with ^
// under its place in the source and under the place it took in the target.
static void show_copy(const std::string &src, const std::string &dst) {
  auto moves = late_bytes(src, dst);
  if (moves.empty()) {
    say("the target is an exact copy: this time neither process came between the other's read and write");
    return;
  }
  say(fmt("%zu of %zu bytes landed late: one process held each between its read and its write while the "
          "other copied the bytes after it, which landed one place early",
          moves.size(), src.size()));
  auto vis = [](std::string s) {
    std::replace(s.begin(), s.end(), '\n', '$');
    return s;
  };
  const size_t span = 32;
  auto window = [&](size_t from) {
    std::string a = src.substr(from, span), b = dst.substr(from, span);
    std::string head = fmt("  byte %-6zu source ", from);
    std::string marks(head.size() + a.size() + 10 + b.size(), ' ');
    for (const move &n : moves) {
      if (n.from >= from && n.from < from + a.size())
        marks[head.size() + (n.from - from)] = '^';
      if (n.to >= from && n.to < from + b.size())
        marks[head.size() + a.size() + 10 + (n.to - from)] = '^';
    }
    wide(head + vis(a) + "   target " + vis(b));
    wide(marks);
  };
  size_t shown_to = 0;
  int told = 0;
  for (const move &m : moves) {
    if (told == 2)
      break;
    if (m.from < shown_to)
      continue;
    say(fmt("byte %zu (%s) was held: it landed at byte %zu, %zu place%s late", m.from,
            src[m.from] == '\n' ? "the newline" : fmt("'%c'", src[m.from]).c_str(), m.to, m.to - m.from,
            m.to - m.from == 1 ? "" : "s"));
    size_t from = m.from >= 4 ? m.from - 4 : 0;
    window(from);
    shown_to = from + span;
    if (m.to >= shown_to) {
      window(m.to - 4);
      shown_to = m.to + span - 4;
    }
    told++;
  }
  say("($ is the newline of each line of the source)");
}

// No byte of the target lies more than one place before its place in the
// source: the first j+1 bytes written come from the first j+2 read.
static bool none_early(const std::string &src, const std::string &dst) {
  long avail[256] = {};
  size_t taken = 0;
  for (size_t j = 0; j < dst.size(); j++) {
    while (taken < src.size() && taken < j + 2)
      avail[static_cast<unsigned char>(src[taken++])]++;
    if (--avail[static_cast<unsigned char>(dst[j])] < 0)
      return false;
  }
  return true;
}

static void run_forkcopy() {
  const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  std::string src;
  while (src.size() < 20000)
    src += line;
  src.resize(20000);
  FILE *f = fopen((S.dir + "/source").c_str(), "w");
  if (!expect(f && fwrite(src.data(), 1, src.size(), f) == src.size(), "the runner writes the source"))
    return;
  (void)fclose(f);
  say("source: 20000 bytes, the alphabet and the digits line after line");
  int fc = start("forkcopy", {"./forkcopy", "source", "target"});
  if (!until([&] { return ended(fc); }, 10, "forkcopy to end"))
    return;
  expect_status(fc, exit_status(0), "both processes copied to the end");
  std::string dst = slurp(S.dir + "/target");
  std::string a = src, b = dst;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (!expect(a == b,
              fmt("the target holds every byte of the source once (%zu bytes for %zu)", dst.size(), src.size())))
    return;
  expect(none_early(src, dst), "no byte of the target lies more than one place before its place in the source");
  show_copy(src, dst);
}

static void run_runpair() {
  int rp = start("runpair", {"./runpair", "2", "hello", "5", "world"});
  if (!until([&] { return ended(rp); }, 12, "runpair to end"))
    return;
  double end = S.procs[rp].end_time;
  int r1 = find_named("repeat1.out");
  auto after_end = [&] {
    for (const auto &l : lines(rp))
      if (l.first > end && l.second == "repeat2: world")
        return true;
    return false;
  };
  int r2 = find_named("repeat2.out");
  if (!until([&] { return (r2 = find_named("repeat2.out")) >= 0 && (after_end() || ended(r2)); }, 5,
             "a line of repeat2.out after runpair's end"))
    return;
  expect(!ended(r2), "repeat2.out goes on after runpair has ended (" + how_ended(r2) + ")");
  say("runpair has ended, and repeat2.out goes on alone until about 15 s; having seen it, the runner ends it now");
  signal_proc(r2, SIGTERM, "left over by runpair");
  if (!until([&] { return ended(r2); }, 5, "repeat2.out to end"))
    return;
  expect_status(rp, exit_status(0), "its one wait returned when repeat1.out ended");
  expect(end > 5 && end < 10, fmt("runpair ends about 6 s after its start (at %.1f s)", end));
  expect(r1 >= 0 && ended(r1) && S.procs[r1].end_time <= end + 0.1, "repeat1.out ended before runpair");
  long hello = 0, world = 0;
  for (const auto &l : lines(rp)) {
    hello += l.second == "hello";
    world += l.second == "repeat2: world";
  }
  expect(hello == 2, fmt("repeat1.out prints \"hello\" twice (%ld times)", hello));
  expect(world >= 3, fmt("repeat2.out prints \"repeat2: world\" at 0, 3 and 6 s at least (%ld times)", world));
  expect_status(r2, SIGTERM, "the runner ended it");
}

static void run_master() {
  int m = start("master", {"./master"});
  if (!until([&] { return ended(m); }, 5, "master to end"))
    return;
  expect_status(m, exit_status(0), "its one wait returned when client.out ended");
  int sv = -1;
  if (!until([&] { return (sv = find_named("server.out")) >= 0; }, 2, "server.out to be found"))
    return;
  expect(sv >= 0 && !ended(sv), "server.out goes on after master has ended");
  // Nothing orders the two: the client may open the queue before the server has made it.
  std::string reply = K("Клиент: Получил от процесса с pid ");
  std::string got;
  for (const auto &l : lines(m))
    if (starts_with(l.second, reply))
      got = l.second.substr(reply.size());
  if (expect(!got.empty(), "client.out prints the pid of the reply")) {
    if (sv >= 0 && got == std::to_string(pid_of(sv)))
      say("client.out got its reply from server.out, pid " + got);
    else
      say("client.out ran before server.out had made the queue: no reply, so it printed its own pid, " + got);
  }
  if (sv < 0 || ended(sv))
    return;
  until([&] { return waiting_in(sv, "msgrcv"); }, 2, "server.out to wait in msgrcv");
  signal_proc(sv, SIGTERM, "left over by master");
  if (!until([&] { return ended(sv); }, 5, "server.out to end"))
    return;
  expect_status(sv, exit_status(0), "it removes the queue on SIGTERM");
}

static void run_sigself() {
  int sl = start("sleep", {"sleep", "30"});
  if (!until([&] { return waiting_in(sl, "sleep"); }, 5, "sleep to sleep"))
    return;
  int ss = start("sigself", {"./sigself"}, S.procs[sl].group);
  if (!until([&] { return ended(ss) && ended(sl); }, 5, "sigself and sleep to end"))
    return;
  expect_status(ss, exit_status(0), "it caught its own SIGINT in cher");
  expect_status(sl, SIGINT, "SIGINT's default action, in sigself's process group");
  expect_lines(ss, {});
}

// The scenarios in the order of building: name, what --list says, a lane per
// process it starts, the programs it needs, the commands a person types, its
// deadline, and the function that runs it and judges what happened.
struct scenario {
  const char *name;
  const char *what;
  std::vector<std::string> lanes;
  std::vector<const char *> programs; // in the working directory
  std::vector<const char *> by_hand;
  double seconds; // the deadline
  void (*run)();
};

static const scenario scenarios[] = {
    {"sem",
     "the semaphore pair: gate1 waits in semop until gate2 lowers semaphore 0",
     {"gate1", "gate2"},
     {"gate1", "gate2"},
     {"terminal 1   ./gate1", "terminal 2   ./gate2        # once gate1 has printed its second line"},
     10,
     run_sem},
    {"shm",
     "the shared memory pair: seg2 polls for seg1's segment, lists its words and hangs seg1 up",
     {"seg2", "seg1"},
     {"seg1", "seg2"},
     {"terminal 1   ./seg2         # silent: it polls for the segment", "terminal 2   ./seg1"},
     10,
     run_shm},
    {"msg",
     "the message queue: qserver answers two qclients with its pid, and SIGTERM ends it",
     {"qserver", "qclient#1", "qclient#2"},
     {"qserver", "qclient"},
     {"terminal 1   ./qserver", "terminal 2   ./qclient & ./qclient; wait",
      "terminal 2   kill -TERM PID     # PID: qserver's, as the clients print it"},
     10,
     run_msg},
    {"fifo",
     "the named pipe: two writers wait in their open until a reader comes, then write whole records",
     {"fifomake", "fifowrite1", "fifowrite2", "reader"},
     {"fifomake", "fifowrite1", "fifowrite2"},
     {"terminal 1   ./fifomake; ./fifowrite1 & ./fifowrite2",
      "terminal 2   od -c fifo     # the reader; both writers wait in their open until it comes"},
     10,
     run_fifo},
    {"forkcopy",
     "the copier: parent and child share the offsets of the source and the target",
     {"forkcopy"},
     {"forkcopy"},
     {"yes abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 | head -c 20000 > source",
      "./forkcopy source target; cmp source target"},
     15,
     run_forkcopy},
    {"runpair",
     "the workers: runpair starts repeat1.out and repeat2.out and ends with the first of them",
     {"runpair"},
     {"runpair", "repeat1.out", "repeat2.out"},
     {"./runpair 2 hello 5 world   # the prompt returns after about 6 s; repeat2.out goes on to about 15 s"},
     25,
     run_runpair},
    {"master",
     "the client and server launcher: master starts server.out and client.out and ends with the client",
     {"master"},
     {"master", "server.out", "client.out"},
     {"./master                      # it ends with client.out; server.out runs on",
      "ps -o pid,cmd -C server.out   # server.out's PID: kill -TERM PID ends it and removes the queue",
      "# client.out prints its own pid, not the server's, when it ran before server.out had made the queue"},
     10,
     run_master},
    {"sigself",
     "the signal: sigself sends SIGINT to its own process group, catches it, and a sleeping sibling dies",
     {"sleep", "sigself"},
     {"sigself"},
     {"sleep 30 | ./sigself    # in an interactive bash, which keeps itself out of the pipeline's group",
      "echo ${PIPESTATUS[@]}   # 130 0: SIGINT ended sleep; bash would drop it from the line above"},
     10,
     run_sigself},
};

// --- isolation and the working directory ---

static void write_map(const char *file, const std::string &text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  [[maybe_unused]] ssize_t w = write(fd, text.data(), text.size());
  close(fd);
}

// The objects under key 75 of this namespace, as /proc/sysvipc lists them,
// each named for a person.
static std::vector<std::string> objects_under_key() {
  static const struct {
    const char *file, *what, *remove;
  } kinds[] = {{"sem", "a semaphore set", "ipcrm -S 75"},
               {"shm", "a shared memory segment", "ipcrm -M 75"},
               {"msg", "a message queue", "ipcrm -Q 75"}};
  std::vector<std::string> found;
  for (const auto &k : kinds) {
    std::string table = slurp(std::string("/proc/sysvipc/") + k.file);
    std::vector<std::string> names, row;
    size_t at = 0;
    for (size_t line = 0; at < table.size(); line++) {
      size_t nl = table.find('\n', at);
      std::string text = table.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? table.size() : nl + 1;
      std::vector<std::string> words;
      for (size_t w = 0; (w = text.find_first_not_of(' ', w)) != std::string::npos;) {
        size_t e = text.find(' ', w);
        words.push_back(text.substr(w, e == std::string::npos ? std::string::npos : e - w));
        w = e;
      }
      if (line == 0) {
        names = words;
        continue;
      }
      if (words.empty() || words[0] != std::to_string(SHARED_KEY))
        continue;
      auto col = [&](const char *name) {
        for (size_t c = 0; c < names.size() && c < words.size(); c++)
          if (names[c] == name)
            return words[c];
        return std::string("?");
      };
      found.push_back(fmt("%s (id %s, owner uid %s, mode %s; remove it with `%s`)", k.what, words[1].c_str(),
                          col("uid").c_str(), col("perms").c_str(), k.remove));
    }
  }
  return found;
}

// A private IPC namespace, so the fixed key collides with nothing of the
// machine's and whatever is left dies with the runner: as root one unshare;
// otherwise a user namespace first, mapping the user to itself (the programs
// then run with the user's own uid, and no capability survives their exec).
// Without either, the machine's namespace, but only while key 75 is free.
static std::string isolate(bool shared) {
  std::string why = "--shared-ipc";
  if (!shared) {
    if (unshare(CLONE_NEWIPC) == 0) {
      private_ipc = true;
      return geteuid() == 0 ? "a private IPC namespace; running as root, so the programs run as root too, "
                              "and root passes every permission check"
                            : "a private IPC namespace";
    }
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0) {
      write_map("/proc/self/setgroups", "deny");
      write_map("/proc/self/uid_map", fmt("%u %u 1", uid, uid));
      write_map("/proc/self/gid_map", fmt("%u %u 1", gid, gid));
      private_ipc = true;
      return fmt("a private IPC namespace, in a user namespace that maps uid %u to itself", uid);
    }
    why = fmt("no private IPC namespace here: %s", strerror(errno));
  }
  auto taken = objects_under_key();
  if (!taken.empty()) {
    (void)fprintf(stderr, "scenario: %s, and key 75 is in use by:\n", why.c_str());
    for (const auto &t : taken)
      (void)fprintf(stderr, "  %s\n", t.c_str());
    (void)fprintf(stderr, "scenario: refusing to disturb it; end the program that owns it, or remove it\n");
    exit(1);
  }
  return "the machine's own IPC namespace (" + why + "); key 75 is free";
}

static bool exists(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The programs, and the names the launchers start them by, as links in the
// working directory; an alias falls back to the program it copies.
static void link_programs() {
  static const char *const links[][2] = {
      {"gate1", "gate1"},           {"gate2", "gate2"},        {"seg1", "seg1"},          {"seg2", "seg2"},
      {"qclient", "qclient"},       {"qserver", "qserver"},    {"fifomake", "fifomake"},  {"fifowrite1", "fifowrite1"},
      {"fifowrite2", "fifowrite2"}, {"forkcopy", "forkcopy"},  {"repeat1", "repeat1"},    {"repeat2", "repeat2"},
      {"runpair", "runpair"},       {"master", "master"},      {"sigself", "sigself"},    {"repeat1.out", "repeat1"},
      {"repeat2.out", "repeat2"},   {"server.out", "qserver"}, {"client.out", "qclient"},
  };
  for (const auto &l : links) {
    std::string from = bindir + "/" + l[0];
    if (!exists(from))
      from = bindir + "/" + l[1];
    if (exists(from)) [[maybe_unused]]
      int r = symlink(from.c_str(), (S.dir + "/" + l[0]).c_str());
  }
}

static int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }

// The runner's children that it never saw: orphans of a killed launcher.
static void kill_our_children() {
  DIR *d = opendir("/proc");
  for (struct dirent *e; d && (e = readdir(d));) {
    pid_t pid = number(e->d_name);
    procinfo pi;
    if (pid > 0 && read_proc(pid, pi) && pi.ppid == getpid() && pi.state != 'Z')
      kill(pid, SIGKILL);
  }
  if (d)
    closedir(d);
}

// Ends whatever still runs, collects every child, and removes what is left
// under key 75 and in the working directory.
static void tear_down() {
  if (stop_sig)
    say(fmt("stopped by %s: the runner ends everything it started", signame(stop_sig).c_str()));
  bool killed = stop_sig != 0;
  for (size_t i = 0; i < S.procs.size(); i++) {
    process &p = S.procs[i];
    if (p.ended)
      continue;
    killed = true;
    if (!stop_sig)
      fail(fmt("pid %d (%s) still runs at the end: %s", p.pid > 0 ? p.pid : p.leader, p.label.c_str(),
               p.now_in.empty() ? "the runner kills it"
                                : ("it waits in " + p.now_in + "; the runner kills it").c_str()));
    if (p.started && p.group > 0)
      kill(-p.group, SIGKILL);
    if (p.pid > 0)
      kill(p.pid, SIGKILL);
    if (p.leader > 0)
      kill(p.leader, SIGKILL);
  }
  double limit = clock_of(CLOCK_MONOTONIC) + 3;
  while (reap() && clock_of(CLOCK_MONOTONIC) < limit) {
    kill_our_children();
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  read_terminals(true);
  read_traces();
  for (auto &p : S.procs) {
    p.ended = true;
    for (int *fd : {&p.pty, &p.data_fd, &p.trace_fd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
  look_at_objects();
  // In the machine's namespace only what this user made is the runner's to
  // remove. An object is left as expected only where the runner killed its
  // owner before the owner's cleanup could run.
  auto ours = [](const struct ipc_perm &perm) { return private_ipc || perm.cuid == geteuid(); };
  auto left = [&](const char *what) {
    std::string text = fmt("%s was left under key 75: the runner removes it", what);
    if (killed)
      say(text);
    else
      fail(text);
  };
  int id;
  struct semid_ds sds {};
  union semun arg;
  arg.buf = &sds;
  if ((id = semget(SHARED_KEY, 0, 0)) >= 0 && semctl(id, 0, IPC_STAT, arg) == 0 && ours(sds.sem_perm)) {
    semctl(id, /* semnum */ 0, IPC_RMID);
    left("a semaphore set");
  }
  struct shmid_ds ds {};
  if ((id = shmget(SHARED_KEY, 0, 0)) >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ours(ds.shm_perm)) {
    shmctl(id, IPC_RMID, nullptr);
    left("a shared memory segment");
  }
  struct msqid_ds q {};
  if ((id = msgget(SHARED_KEY, 0)) >= 0 && msgctl(id, IPC_STAT, &q) == 0 && ours(q.msg_perm)) {
    msgctl(id, IPC_RMID, nullptr);
    left("a message queue");
  }
  look_at_objects();
  flush_events(true);
  if (!S.dir.empty())
    nftw(S.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static bool run_one(const scenario &sc) {
  S = state{};
  S.lanes = sc.lanes;
  S.lanes.insert(S.lanes.end(), {"[runner]", "[kernel]"});
  printf("\n== %s: %s\n   by hand, in %s:\n", sc.name, sc.what, bindir.c_str());
  for (const char *l : sc.by_hand)
    printf("     %s\n", l);
  printf("\n");

  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scenario-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    printf("-- %s: cannot make a working directory: %s\n", sc.name, strerror(errno));
    return false;
  }
  S.dir = pattern;
  link_programs();
  if (tracing)
    mkdir((S.dir + "/.trace").c_str(), 0700);
  std::string missing;
  for (const char *p : sc.programs)
    if (!exists(S.dir + "/" + p))
      missing += std::string(missing.empty() ? "" : ", ") + p;
  if (!missing.empty()) {
    nftw(S.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    printf("-- %s: cannot run: %s missing in %s (build it)\n", sc.name, missing.c_str(), bindir.c_str());
    return false;
  }

  if (in_lanes)
    print_lane_header();
  S.t0 = clock_of(CLOCK_MONOTONIC);
  S.t0_real = clock_of(CLOCK_REALTIME);
  S.deadline = S.t0 + sc.seconds;
  sc.run();
  // The last bytes and ends (and strace's last lines) come a moment later.
  double settle = clock_of(CLOCK_MONOTONIC) + 0.2 + hold();
  while (!stop_sig && clock_of(CLOCK_MONOTONIC) < settle) {
    bool quiet = std::all_of(S.procs.begin(), S.procs.end(), [](const process &p) { return p.ended && p.pty < 0; });
    if (quiet && !tracing)
      break;
    tick(1);
  }
  tear_down();
  if (stop_sig) {
    printf("-- %s: interrupted; everything it started is gone\n", sc.name);
    return false;
  }
  if (S.failures.empty()) {
    printf("-- %s: as expected (%.1f s)\n", sc.name, now());
    return true;
  }
  printf("-- %s: NOT as expected:\n", sc.name);
  for (const auto &f : S.failures)
    printf("     %s\n", f.c_str());
  return false;
}

static void on_signal(int sig) { stop_sig = sig; }

static void usage(FILE *to) {
  (void)fprintf(to, "usage: scenario [--list] [--trace] [--raw] [--plain | --lanes] [--shared-ipc] [NAME...]\n");
}

static void list_names(FILE *to) {
  for (const auto &sc : scenarios)
    (void)fprintf(to, "  %-9s %s\n", sc.name, sc.what);
}

int main(int argc, char *argv[]) {
  // 1. What to run, and how to show it.
  (void)setlocale(LC_ALL, "");
  bool list = false, raw = false, plain = false, lanes = false, trace = false, shared = false;
  std::vector<const scenario *> chosen;
  std::vector<std::string> unknown;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if (arg == "--list")
      list = true;
    else if (arg == "--raw")
      raw = true;
    else if (arg == "--plain")
      plain = true;
    else if (arg == "--lanes")
      lanes = true;
    else if (arg == "--trace")
      trace = true;
    else if (arg == "--shared-ipc")
      shared = true;
    else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      printf("Runs each scenario of the lab (all of them, or the NAMEs) and shows what every process\n"
             "printed and what the kernel objects under key 75 held, on one timeline.\n"
             "  --list        the scenarios, one line each\n"
             "  --trace       add the processes' IPC, signal and process calls (strace)\n"
             "  --raw         the programs' KOI8-R bytes as they are, not as UTF-8\n"
             "  --plain       a labelled log, even on a wide terminal\n"
             "  --lanes       a column per process, even where stdout is no terminal\n"
             "  --shared-ipc  the machine's IPC namespace (ipcs elsewhere sees the objects);\n"
             "                refused while key 75 is in use\n"
             "Scenarios:\n");
      list_names(stdout);
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      (void)fprintf(stderr, "scenario: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else {
      auto sc =
          std::find_if(std::begin(scenarios), std::end(scenarios), [&](const scenario &s) { return arg == s.name; });
      if (sc == std::end(scenarios))
        unknown.push_back(arg);
      else
        chosen.push_back(&*sc);
    }
  }
  if (!unknown.empty()) {
    for (const auto &u : unknown)
      (void)fprintf(stderr, "scenario: no scenario named \"%s\"\n", u.c_str());
    (void)fprintf(stderr, "the scenarios are:\n");
    list_names(stderr);
    return 2;
  }
  if (list) {
    list_names(stdout);
    return 0;
  }
  if (chosen.empty())
    for (const auto &sc : scenarios)
      chosen.push_back(&sc);
  decode_koi8 = !raw && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  struct winsize ws {};
  bool terminal = isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
  if (terminal)
    width = ws.ws_col;
  else if (const char *c = getenv("COLUMNS"); c && number(c) > 0)
    width = number(c);
  else
    width = 120;
  in_lanes = lanes || (!plain && terminal && width >= 100);
  // The log goes out line by line, also into a pipe or a file.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);

  // 2. The programs lie beside the runner.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    (void)fprintf(stderr, "scenario: cannot find its own directory: %s\n", strerror(errno));
    return 1;
  }
  self[n] = '\0';
  bindir = std::string(self).substr(0, std::string(self).rfind('/'));

  // 3. Ctrl-C and its like stop the run; the runner then ends what it started.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
    sigaction(sig, &sa, nullptr);
  // Orphans of the launchers become the runner's children, so it sees them end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // 4. Isolation, then strace, which must work inside it.
  std::string where = isolate(shared);
  if (trace)
    set_up_tracing();
  printf("scenario: %s; the programs from %s, run in a temporary directory of links\n", where.c_str(), bindir.c_str());

  // 5. Each scenario in turn.
  double t = clock_of(CLOCK_MONOTONIC);
  std::vector<std::string> failed;
  size_t ran = 0;
  for (const scenario *sc : chosen) {
    if (stop_sig)
      break;
    ran++;
    if (!run_one(*sc) && !stop_sig)
      failed.push_back(sc->name);
  }
  if (stop_sig) {
    printf("\nscenario: stopped by %s; nothing is left behind\n", signame(stop_sig).c_str());
    return 128 + stop_sig;
  }
  std::string names;
  for (const auto &f : failed)
    names += " " + f;
  if (failed.empty())
    printf("\n== %zu scenario%s, all as expected (%.1f s)\n", ran, ran == 1 ? "" : "s", clock_of(CLOCK_MONOTONIC) - t);
  else
    printf("\n== %zu of %zu scenario%s NOT as expected:%s\n", failed.size(), ran, ran == 1 ? "" : "s", names.c_str());
  return failed.empty() ? 0 : 1;
}
