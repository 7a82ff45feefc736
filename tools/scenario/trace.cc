// strace as an event source: one output file per program started, read as
// it grows, each line of `strace -f -ttt -T` one event.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "text.h"
#include "trace.h"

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
  sandbox::spawn_options o;
  o.argv = argv;
  o.stdout_to = sandbox::sink::pipe;
  o.stderr_to = sandbox::sink::same_as_stdout;
  sandbox::child c = sandbox::spawn(o);
  if (!c.ok()) {
    why = c.why();
    return false;
  }
  // Blocking reads: strace says what it has to say and ends.
  fcntl(c.out, F_SETFL, 0);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
    said.append(buf, n);
  close(c.out);
  int ws = 0;
  while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR)
    continue;
  why = said.substr(0, said.find('\n'));
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

std::vector<std::string> find_strace(std::string &why) {
  std::string path = find_in_path("strace");
  if (path.empty()) {
    why = "strace is not installed";
    return {};
  }
  // "?": a call this machine lacks (mknod on some) is no error.
  std::string calls = "trace=?semop,?semtimedop,?shmat,?msgsnd,?msgrcv,?mknodat,?mknod,?openat,?open,?creat,"
                      "?kill,?fork,?vfork,?clone,?clone3,?execve,?wait4";
  std::vector<std::string> argv = {path, "-f", "-q", "-ttt", "-T", "--seccomp-bpf", "-e", calls, "-e", "signal=all"};
  std::string said;
  if (strace_works(argv, said))
    return argv;
  // Older kernels and stracees lack the seccomp filter; it only speeds things up.
  argv.erase(std::find(argv.begin(), argv.end(), "--seccomp-bpf"));
  if (strace_works(argv, said))
    return argv;
  why = "strace cannot trace here (" + said + ")";
  return {};
}

namespace {

// The file strace writes for one program the runner started.
struct trace_file {
  process *owner;
  std::string path;
  int fd = -1;
  std::string partial; // a line not yet ended
};

struct strace_source : event_source {
  std::vector<std::string> strace;
  std::string dir; // of the trace files
  std::vector<trace_file> files;
  std::map<pid_t, std::pair<double, std::string>> unfinished; // calls split in two lines

  strace_source(std::vector<std::string> argv, const std::string &scenario_dir)
      : strace(std::move(argv)), dir(scenario_dir + "/.trace") {
    mkdir(dir.c_str(), 0700);
  }
  strace_source(const strace_source &) = delete;
  strace_source &operator=(const strace_source &) = delete;
  ~strace_source() override {
    for (auto &f : files)
      if (f.fd >= 0)
        close(f.fd);
  }

  double lateness() const override { return 0.3; }

  bool starting(scenario_run &run, process &p, std::vector<std::string> &argv) override {
    (void)run;
    std::string path = dir + "/" + std::to_string(files.size());
    std::vector<std::string> traced = strace;
    traced.insert(traced.end(), {"-o", path, "--"});
    argv.insert(argv.begin(), traced.begin(), traced.end());
    p.traced = true;
    p.tracer = "strace";
    files.push_back({&p, path, -1, ""});
    return true;
  }

  void poll(scenario_run &run) override {
    for (auto &f : files) {
      if (f.fd < 0 && (f.fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        continue;
      char buf[8192];
      for (ssize_t n; (n = read(f.fd, buf, sizeof buf)) > 0;) {
        f.partial.append(buf, n);
        for (size_t nl; (nl = f.partial.find('\n')) != std::string::npos;) {
          std::string line = f.partial.substr(0, nl);
          f.partial.erase(0, nl + 1);
          read_line(run, *f.owner, line);
        }
      }
    }
  }

  void read_line(scenario_run &run, process &owner, const std::string &line);
};

// "+++ exited with 0 +++", "+++ killed by SIGINT +++": a wait status, or -1.
int status_in(const std::string &what) {
  if (what.compare(0, 16, "+++ exited with ") == 0)
    return static_cast<int>(strtol(what.c_str() + 16, nullptr, 10)) << 8;
  for (int sig = 1; sig < NSIG; sig++)
    if (what.compare(0, 14 + sandbox::signal_name(sig).size() + 1,
                     "+++ killed by " + sandbox::signal_name(sig) + " ") == 0)
      return sig;
  return -1;
}

// One line of strace -f -ttt -T: "PID SECONDS.MICROS what <DURATION>"; the
// pid is left out while strace follows only one process.
void strace_source::read_line(scenario_run &run, process &owner, const std::string &line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos)
    return;
  pid_t pid = owner.pid;
  std::string ts = line.substr(0, sp);
  size_t at = line.find_first_not_of(' ', sp);
  if (ts.find('.') == std::string::npos) {
    pid = static_cast<pid_t>(strtol(ts.c_str(), nullptr, 10));
    sp = line.find(' ', at);
    if (sp == std::string::npos)
      return;
    ts = line.substr(at, sp - at);
    at = line.find_first_not_of(' ', sp);
  }
  if (at == std::string::npos)
    return;
  std::string what = line.substr(at);
  double t = strtod(ts.c_str(), nullptr) - run.t0_real;
  // The first line is the program's execve; strace's other children (it
  // tries its seccomp filter in one) are not traced.
  if (owner.pid < 0) {
    owner.pid = pid;
    event e = about(run, owner, event::kind::identified);
    e.t = t;
    e.tracer = owner.tracer;
    post(run, e);
  }
  process *p = find_pid(run, pid);
  std::string lane = p ? p->lane : owner.lane;

  if (what.compare(0, 4, "+++ ") == 0) {
    int ws = status_in(what);
    if (p && ws >= 0)
      mark_ended(run, *p, ws, true, t);
    return;
  }
  // A call that another process's line interrupts comes in two halves:
  // its start, "<unfinished ...>", then "<... NAME resumed>" and the rest.
  size_t cut = what.find(" <unfinished ...>");
  if (cut != std::string::npos) {
    unfinished[pid] = {t, what.substr(0, cut)};
    return;
  }
  if (what.compare(0, 4, "<...") == 0) {
    size_t name_end = what.find(" resumed>");
    auto first = unfinished.find(pid);
    if (name_end == std::string::npos || first == unfinished.end())
      return;
    t = first->second.first;
    what = first->second.second + what.substr(name_end + 9);
    unfinished.erase(first);
  }
  // The loader opens its libraries by absolute names: only the program's
  // own opens, of names like "fifo", say something here.
  size_t paren = what.find('(');
  std::string name = what.substr(0, paren);
  if (name == "openat" || name == "open" || name == "creat") {
    size_t q = what.find('"');
    if (q != std::string::npos && what[q + 1] == '/')
      return;
  }
  size_t lt = what.rfind(" <");
  if (!what.empty() && what.back() == '>' && lt != std::string::npos) {
    double took = strtod(what.c_str() + lt + 2, nullptr);
    what.erase(lt);
    t += took; // shown when it returned: a blocking call's result comes only then
    if (took >= 0.01)
      what += format("   [%.3f s in the call]", took);
  }
  if (what.size() > 200) {
    what.resize(197);
    what += "...";
  }
  event e;
  e.t = t;
  e.what = event::kind::call;
  e.pid = pid;
  e.lane = lane;
  e.call = paren == std::string::npos ? "" : name; // "--- SIGINT {...} ---" is a signal's arrival
  e.text = what;
  // Named when shown: by then the runner knows what the process runs.
  post(run, e);
}

} // namespace

std::unique_ptr<event_source> make_strace_source(const std::vector<std::string> &strace, const std::string &dir) {
  return std::make_unique<strace_source>(strace, dir);
}
