// A scenario's processes: started through sandbox/ as a shell starts a job,
// each on a terminal of its own, read as they print, collected as they end.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "keeper.h"
#include "processes.h"
#include "run.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "text.h"

process *find_pid(scenario_run &run, pid_t pid) { return find_process(run.model, pid); }

process *find_named(scenario_run &run, const std::string &name) {
  for (process &p : run.model.processes)
    if (!p.started && p.name == name)
      return &p;
  return nullptr;
}

std::string lane_of(const scenario_run &run, const process &p, const std::string &name) {
  const auto &lanes = run.how.lane_names;
  return !p.started && std::find(lanes.begin(), lanes.end(), name) != lanes.end() ? name : p.lane;
}

handles *handles_of(scenario_run &run, const process &p) {
  auto it =
      std::find_if(run.io.begin(), run.io.end(), [&](const handles &h) { return h.pid > 0 && h.pid == p.leader; });
  return it == run.io.end() ? nullptr : &*it;
}

std::string data_of(const scenario_run &run, const process &p) {
  for (const handles &h : run.io)
    if (h.pid > 0 && h.pid == p.leader)
      return h.data;
  return "";
}

// The start of a process the runner starts as `label`, before it has a pid:
// its lane is the one named for it, else the runner's.
static event starting(const scenario_run &run, const std::string &label) {
  const auto &lanes = run.how.lane_names;
  event e;
  e.t = now(run);
  e.what = event::kind::started;
  e.label = label;
  e.lane = std::find(lanes.begin(), lanes.end(), label) != lanes.end() ? label : runner_lane;
  e.nice = getpriority(PRIO_PROCESS, 0); // a child starts with the runner's
  e.traced = run.config.traced;
  return e;
}

// The process just made by its start's event.
static process &entered(scenario_run &run, event e) {
  post(run, std::move(e));
  return run.model.processes.back();
}

static process &failed_to_start(scenario_run &run, event e, const std::string &what) {
  fail(run, what);
  run.start_failed = true;
  e.what = event::kind::start_failed;
  e.t = now(run);
  e.traced = false;
  return entered(run, e);
}

// The name of a terminal's other side, as /proc names a descriptor of it.
static std::string terminal_name(int pty) {
  char name[128];
  return ptsname_r(pty, name, sizeof name) == 0 ? name : "";
}

// Standard output and error on a terminal in raw mode: the bytes arrive as
// written, line by line, as for a person at a terminal.
static sandbox::spawn_options on_a_terminal(const scenario_run &run) {
  sandbox::spawn_options o;
  o.cwd = run.dir;
  o.stdout_to = sandbox::sink::pty;
  o.stderr_to = sandbox::sink::same_as_stdout;
  o.stdin_from_stdout = run.config.typed_into;
  return o;
}

process &start(scenario_run &run, const std::string &label, const std::vector<std::string> &argv, pid_t group) {
  event e = starting(run, label);
  e.program = argv[0].substr(argv[0].rfind('/') + 1);
  sandbox::spawn_options o = on_a_terminal(run);
  o.argv = argv;
  o.search_path = true;
  o.group = group;
  sandbox::child c = run.source->launch(run, o, {});
  if (!c.ok())
    return failed_to_start(run, e, format("cannot start %s: %s", argv[0].c_str(), c.why().c_str()));
  keep_group(group ? group : c.pid);
  handles h;
  h.pid = c.pid;
  h.pty = c.out;
  run.io.push_back(h);
  e.t = now(run);
  e.pid = c.pid;
  e.terminal = terminal_name(c.out);
  for (const auto &a : argv)
    e.text += (e.text.empty() ? "" : " ") + a;
  e.peer = group;
  return entered(run, e);
}

process &start_child(scenario_run &run, const std::string &label, const std::string &what,
                     const std::function<int(int data_fd)> &body) {
  event e = starting(run, label);
  e.program = label;
  int data[2];
  if (pipe2(data, O_CLOEXEC) != 0)
    return failed_to_start(run, e, format("pipe: %s", strerror(errno)));
  sandbox::spawn_options o = on_a_terminal(run);
  o.keep_fds = {data[1]};
  // The child inherits the runner's stdio buffer: empty it first.
  (void)fflush(stdout);
  sandbox::child c = run.source->launch(run, o, [&] {
    int code = body(data[1]);
    (void)fflush(stdout);
    return code;
  });
  close(data[1]);
  if (!c.ok()) {
    close(data[0]);
    return failed_to_start(run, e, format("cannot start %s: %s", label.c_str(), c.why().c_str()));
  }
  fcntl(data[0], F_SETFL, O_NONBLOCK);
  keep_group(c.pid);
  handles h;
  h.pid = c.pid;
  h.pty = c.out;
  h.data_fd = data[0];
  run.io.push_back(h);
  e.t = now(run);
  e.pid = c.pid;
  e.terminal = terminal_name(c.out);
  e.text = what;
  return entered(run, e);
}

void send_signal(scenario_run &run, const process &p, int sig, const std::string &why) {
  event e;
  e.t = now(run);
  e.what = event::kind::signal_sent;
  e.lane = e.label = runner_lane;
  e.peer = p.pid;
  e.peer_name = p.name;
  e.signal_number = sig;
  e.text = why;
  post(run, e);
  if (p.pid > 0)
    kill(p.pid, sig);
}

void line_of(scenario_run &run, const process &p, const std::string &bytes, double t) {
  event e = about(run, p, event::kind::line);
  if (t >= 0)
    e.t = t;
  e.text = bytes;
  post(run, e);
}

// The processes that can be in a group the runner made: its descendants,
// as the runner is a subreaper and every orphan among them comes back to
// it. Found through the children each process lists, a few reads where
// every process of the machine would be hundreds; every process where the
// kernel lists no children.
static std::vector<pid_t> group_candidates() {
  pid_t self = getpid();
  if (access(sandbox::proc_path(self, "task/" + std::to_string(self) + "/children").c_str(), R_OK) != 0)
    return sandbox::all_pids();
  std::vector<pid_t> found, todo = sandbox::children_of(self);
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    found.push_back(pid);
    for (pid_t kid : sandbox::children_of(pid))
      todo.push_back(kid);
  }
  return found;
}

// Whether p's terminal has, or has had, other processes on it than p
// itself: its descendants inherit it, and its process group. Asked while it
// is read, as they write; a descendant that came and went between two
// looks, and left the group with no other member, is not known.
static bool shared(scenario_run &run, const process &p, handles &h) {
  if (h.shared_terminal)
    return true;
  auto another = [&](pid_t pid) {
    if (pid == p.pid)
      return false;
    const process *q = find_pid(run, pid);
    return !q || !q->started;
  };
  h.shared_terminal = std::any_of(run.model.processes.begin(), run.model.processes.end(),
                                  [&](const process &q) { return !q.started && q.terminal == p.terminal; }) ||
                      !sandbox::children_of(p.pid).empty();
  for (pid_t pid : h.shared_terminal ? std::vector<pid_t>{} : group_candidates()) {
    auto st = sandbox::stat_of(pid);
    if (st && !st->gone() && st->group() == p.group && another(pid)) {
      h.shared_terminal = true;
      break;
    }
  }
  return h.shared_terminal;
}

// A line read from a terminal, when the runner does not know who wrote it:
// on a shared terminal it is the terminal's, not its program's.
struct read_line {
  const process *on;
  handles *through;
  std::string bytes;
};

static void lines_read(scenario_run &run, const std::vector<read_line> &lines) {
  if (lines.empty())
    return;
  // Read in one pass, the terminals' lines came in some order between them
  // that the runner cannot know: they get one time, and a remark says so.
  std::vector<std::string> terminals;
  for (const read_line &l : lines)
    if (std::find(terminals.begin(), terminals.end(), l.on->label) == terminals.end())
      terminals.push_back(l.on->label);
  double t = now(run);
  if (terminals.size() > 1) {
    std::string names;
    for (size_t i = 0; i < terminals.size(); i++)
      names += (i == 0 ? "" : i + 1 == terminals.size() ? " and " : ", ") + terminals[i] + "'s";
    event note = about(run, *lines[0].on, event::kind::runner_note);
    note.t = t;
    note.lane = note.label = runner_lane;
    note.text = "lines from " + names + " terminals, read at once: their order between the terminals is not known";
    post(run, note);
  }
  for (const read_line &l : lines) {
    event e = about(run, *l.on, event::kind::line);
    e.t = t;
    e.text = l.bytes;
    if (shared(run, *l.on, *l.through))
      e.label = l.on->label + "'s terminal";
    post(run, e);
  }
}

// Reads what arrived; EIO on a terminal means every holder of its other
// side has closed it. Traced, the bytes are only checked: the tracer tells
// the lines, each by its writer.
static void read_terminal(const process &p, handles &h, bool to_end, bool traced, std::vector<read_line> &lines) {
  char buf[4096];
  ssize_t n;
  std::string &into = traced ? h.arrived : h.partial;
  while ((n = read(h.pty, buf, sizeof buf)) > 0) {
    into.append(buf, n);
    for (size_t nl; !traced && (nl = h.partial.find('\n')) != std::string::npos;) {
      lines.push_back({&p, &h, h.partial.substr(0, nl)});
      h.partial.erase(0, nl + 1);
    }
  }
  bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  if (closed || to_end) {
    if (!traced && !h.partial.empty())
      lines.push_back({&p, &h, h.partial});
    if (!traced)
      h.partial.clear();
    if (closed) {
      close(h.pty);
      h.pty = -1;
    }
  }
}

void read_terminals(scenario_run &run, bool to_end) {
  std::vector<read_line> lines;
  for (handles &h : run.io) {
    if (h.data_fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(h.data_fd, buf, sizeof buf)) > 0)
        h.data.append(buf, n);
      if (n == 0) {
        close(h.data_fd);
        h.data_fd = -1;
      }
    }
    const process *p = find_pid(run, h.pid);
    if (h.pty >= 0 && p)
      read_terminal(*p, h, to_end, run.config.traced, lines);
  }
  lines_read(run, lines);
}

void mark_ended(scenario_run &run, const process &p, int ws, bool known, double t, long together) {
  // What it wrote before it ended comes first.
  if (!p.ended)
    read_terminals(run, false);
  if (p.ended) {
    if (known && !p.status_known) {
      event e = about(run, p, event::kind::collected);
      e.status = ws;
      post(run, e);
    }
    return;
  }
  event e = about(run, p, event::kind::ended);
  e.t = t < 0 ? now(run) : t;
  e.status = ws;
  e.status_known = known;
  e.thread = p.thread;
  e.together = together;
  if (!known) {
    const process *parent = find_pid(run, p.ppid);
    e.peer = p.ppid;
    e.peer_name = parent ? parent->name : "";
  }
  post(run, e);
}

bool reap(scenario_run &run) {
  for (;;) {
    int ws;
    pid_t pid = waitpid(-1, &ws, WNOHANG);
    if (pid == 0)
      return true;
    if (pid < 0)
      return errno != ECHILD;
    process *p = find_pid(run, pid);
    if (!p) {
      say(run,
          format("(pid %d, which the runner had not seen, ended: %s)", pid, sandbox::wait_status_text(ws).c_str()));
      continue;
    }
    mark_ended(run, *p, ws, true);
  }
}

void kill_process(const process &p) {
  if (p.started && p.group > 0)
    kill(-p.group, SIGKILL);
  if (p.pid > 0)
    kill(p.pid, SIGKILL);
  if (p.leader > 0)
    kill(p.leader, SIGKILL);
}

// The runner's children that it never saw: orphans of a killed launcher.
static void kill_unseen_children() {
  for (pid_t pid : sandbox::children_of(getpid())) {
    auto st = sandbox::stat_of(pid);
    if (st && st->state != 'Z' && pid != keeper_pid())
      kill(pid, SIGKILL);
  }
}

// Whether the keeper is the runner's last child: it ends with the runner.
static bool only_the_keeper_left() {
  auto left = sandbox::children_of(getpid());
  return left.size() == 1 && left[0] == keeper_pid();
}

void collect_children(scenario_run &run) {
  double limit = now(run) + 3;
  while (reap(run) && !only_the_keeper_left() && now(run) < limit) {
    kill_unseen_children();
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

void close_all(scenario_run &run) {
  for (handles &h : run.io) {
    for (int *fd : {&h.pty, &h.data_fd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
}
