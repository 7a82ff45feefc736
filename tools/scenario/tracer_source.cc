// The tracer as a scenario's source. See tracer_source.h.

#include "tracer_source.h"

#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "processes.h"
#include "sandbox/status.h"
#include "text.h"
#include "tracer.h"

std::string why_untraced() { return tracer::unavailable(); }

namespace {

// Where execvp would find the program, found before the fork: traced, each
// of execvp's tries along PATH would be a call of the program's own.
std::string program_path(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return name;
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string::npos)
      break;
    at = colon + 1;
  }
  return name;
}

// The object a call goes through: by its name, and for an open its file.
std::string object_of_call(const std::string &call, const std::string &path) {
  for (const char *k : {"sem", "msg", "shm"})
    if (call.compare(0, 3, k) == 0)
      return k;
  if (call == "mknod" || call == "mknodat" || (call == "open" && path == "fifo"))
    return "fifo";
  return "";
}

struct tracer_source : event_source {
  tracer::session session;
  bool show_calls;
  bool open = false;
  std::vector<tracer::event> pending;         // taken in wait, told in poll
  std::map<pid_t, std::string> partial;       // each writer's bytes of a line not yet ended
  std::map<std::string, std::string> written; // each terminal's bytes the writes put there, not yet read

  explicit tracer_source(bool calls) : show_calls(calls) {}

  // Every call, fork and end is told by a stop, every line by its
  // terminal: a look between is for a deadline only.
  int quiet_ms() const override { return open ? 50 : 1; }
  tracer_source(const tracer_source &) = delete;
  tracer_source &operator=(const tracer_source &) = delete;
  ~tracer_source() override {
    if (open)
      tracer::close(session);
  }

  bool collects() const override { return true; }

  bool hold(pid_t pid, const std::string &program, const std::string &call, bool before) override {
    tracer::hold(session, {pid, program, call, before});
    return true;
  }
  bool kept(pid_t pid) const override { return tracer::kept(session, pid); }
  void let_go(pid_t pid) override { tracer::let_go(session, pid); }
  std::vector<held_span> held_up() const override {
    std::vector<held_span> spans;
    for (const auto &h : session.held_up)
      spans.push_back({h.pid, h.from, h.to});
    return spans;
  }
  void run_free(pid_t pid, bool free) override {
    if (free)
      tracer::let_run(session, pid);
    else
      tracer::take_back(session, pid);
  }

  sandbox::child launch(scenario_run &run, const sandbox::spawn_options &o, const std::function<int()> &body) override {
    sandbox::child c;
    std::string why;
    if (!open && !(open = tracer::open(session, why))) {
      c.failed = why;
      c.error = EPERM;
      return c;
    }
    if (session.directories.empty()) {
      char *real = realpath(run.dir.c_str(), nullptr);
      session.directories = {run.dir, real ? real : run.dir};
      free(real);
      if (run.config.typed_into) // a person's directory may hold named pipes already
        tracer::watch_named_pipes(session, session.directories[1]);
    }
    poll(run);
    // What the traced processes did before this start is told before it:
    // the last look lets no call run on into the fork.
    if (open) {
      tracer::settle(session, tracer::order::patience);
      tracer::tell_all_repeats(session);
      pending.insert(pending.end(), session.ready.begin(), session.ready.end());
      session.ready.clear();
      tell_pending(run);
    }
    tracer::launch l;
    // A scenario file's own programs: their pipes' reads and writes too.
    l.every_descriptor = run.config.typed_into;
    session.watch_pipes = l.every_descriptor; // its pipes too, as every read and write is seen
    if (!tracer::prepare(l)) {
      c.failed = "pipe";
      c.error = errno;
      return c;
    }
    sandbox::spawn_options traced = o;
    traced.keep_fds.push_back(l.go_read);
    // Built before the fork: the child only execs.
    std::string file = program_path(o.argv.empty() ? "" : o.argv[0]);
    std::vector<char *> argv;
    for (const auto &a : o.argv)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    c = sandbox::spawn_call(traced, [&] {
      int e = tracer::child_side(l);
      if (e != 0) {
        dprintf(2, "scenario: cannot trace %s: %s\n", file.c_str(), strerror(e));
        return 126;
      }
      if (body)
        return body();
      execv(file.c_str(), argv.data());
      dprintf(2, "scenario: cannot start %s: %s\n", file.c_str(), strerror(errno));
      return 127;
    });
    if (!c.ok()) {
      ::close(l.go_read);
      ::close(l.go_write);
      return c;
    }
    if (!tracer::attach(session, l, c.pid, why)) {
      // It ends by itself, untraced; it is the runner's to collect.
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, __WALL);
      ::close(c.out);
      c.pid = -1;
      c.failed = why;
      c.error = EPERM;
      return c;
    }
    return c;
  }

  void wait(scenario_run &run, double seconds, const std::vector<int> &fds) override {
    (void)run;
    if (!open) {
      event_source::wait(run, seconds, fds);
      return;
    }
    auto got = tracer::wait(session, seconds, fds);
    pending.insert(pending.end(), got.begin(), got.end());
  }

  void poll(scenario_run &run) override {
    if (open) {
      auto got = tracer::wait(session, 0);
      pending.insert(pending.end(), got.begin(), got.end());
    }
    tell_pending(run);
  }

  // The events taken from the tracer, told.
  void tell_pending(scenario_run &run) {
    std::vector<tracer::event> now;
    now.swap(pending);
    for (const tracer::event &e : now)
      tell(run, e);
    match_terminals(run);
  }

  void finish(scenario_run &run) override {
    poll(run);
    if (open) {
      for (const tracer::event &e : tracer::close(session, 3))
        tell(run, e);
      open = false;
    }
    read_terminals(run, true);
    match_terminals(run);
    for (auto &[pid, bytes] : partial)
      if (!bytes.empty())
        if (process *p = find_pid(run, pid))
          line_of(run, *p, bytes);
    partial.clear();
    // Bytes on a terminal that no traced write put there: shown as the
    // terminal's, whoever wrote them.
    for (handles &h : run.io) {
      const process *p = find_pid(run, h.pid);
      if (h.arrived.empty() || !p)
        continue;
      std::string rest = h.arrived;
      h.arrived.clear();
      for (size_t at = 0; at < rest.size();) {
        size_t nl = rest.find('\n', at);
        event e = about(run, *p, event::kind::line);
        e.label = p->label + "'s terminal";
        e.text = rest.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        post(run, e);
        at = nl == std::string::npos ? rest.size() : nl + 1;
      }
    }
  }

  // The terminals' bytes as they arrived, against the writes told: in the
  // same order, the same bytes.
  void match_terminals(scenario_run &run) {
    for (handles &h : run.io) {
      const process *p = find_pid(run, h.pid);
      if (h.arrived.empty() || !p || p->terminal.empty())
        continue;
      std::string &w = written[p->terminal];
      size_t same = 0;
      while (same < w.size() && same < h.arrived.size() && w[same] == h.arrived[same])
        same++;
      w.erase(0, same);
      h.arrived.erase(0, same);
    }
  }

  double at(const scenario_run &run, const tracer::event &e) const { return e.t - run.t0; }

  const process &process_of(scenario_run &run, const tracer::event &e) {
    if (const process *p = find_pid(run, e.pid))
      return *p;
    // Not seen forked (its parent's fork came before the runner traced it):
    // on its own, in the runner's lane.
    event found;
    found.t = at(run, e);
    found.what = event::kind::found;
    found.pid = e.pid;
    found.traced = true;
    found.lane = runner_lane;
    found.label = format("pid %d", e.pid);
    post(run, found);
    return *find_pid(run, e.pid);
  }

  std::string name_of(scenario_run &run, pid_t pid) {
    const process *p = find_pid(run, pid);
    return p ? p->label : format("pid %d", pid);
  }

  event of(scenario_run &run, const process &p, event::kind what, const tracer::event &e) {
    event out = about(run, p, what);
    out.t = at(run, e);
    out.together = e.together;
    return out;
  }

  long together_told = 0;   // the last step of events in no known order told
  std::string last_call_by; // "od's open": the last call told outside such a step

  // The runner's remark, at the time of the event it is about.
  void note(scenario_run &run, const tracer::event &e, const std::string &text) {
    event out;
    out.t = at(run, e);
    out.what = event::kind::runner_note;
    out.lane = out.label = runner_lane;
    out.text = text;
    post(run, out);
  }

  // Where the order is not the kernel's for sure, the timeline says so.
  void order_notes(scenario_run &run, const tracer::event &e) {
    using k = tracer::event;
    if (e.what == k::uncertain) {
      note(run, e,
           format("the order from here on is not sure: the tracer waited %.2f s for it (pid %d's next step)", e.since,
                  e.pid));
      return;
    }
    if (e.together != 0 && e.together != together_told)
      note(run, e,
           "the next steps came at once" + (last_call_by.empty() ? "" : ", after " + last_call_by) +
               ": the kernel does not tell in which order");
    together_told = e.together;
    if (e.what == k::returned && e.together == 0) {
      const process *p = find_pid(run, e.pid);
      last_call_by = (p ? p->name : "pid " + std::to_string(e.pid)) + "'s " + tracer::person_name(e.call);
    }
  }

  void tell(scenario_run &run, const tracer::event &e) {
    using k = tracer::event;
    order_notes(run, e);
    if (e.what == k::uncertain)
      return;
    if (e.what == k::changed) {
      changed(run, e);
      return;
    }
    if (e.what == k::ended && !find_pid(run, e.pid)) {
      // A child of the runner it never traced.
      say(run, format("(pid %d, which the runner had not seen, ended: %s)", e.pid,
                      sandbox::wait_status_text(e.status).c_str()));
      return;
    }
    const process &p = process_of(run, e);
    switch (e.what) {
    case k::exec:
      execed(run, p, e);
      break;
    case k::fork:
      forked(run, p, e);
      break;
    case k::output:
      output(run, p, e);
      break;
    case k::waits: {
      event out = of(run, p, event::kind::waits_in, e);
      out.call = e.call;
      post(run, out);
      break;
    }
    case k::returned:
      returned(run, p, e);
      break;
    case k::repeated:
      if (show_calls) {
        event out = of(run, p, event::kind::call, e);
        out.call = "repeated";
        out.count = e.count;
        out.text = format("(the same call %s more since %.3f s, failing the same way)", times(e.count).c_str(),
                          e.since - run.t0);
        post(run, out);
      }
      break;
    case k::delivered:
      delivered(run, p, e);
      break;
    case k::stopped: {
      event out = of(run, p, e.continued ? event::kind::continued : event::kind::stopped, e);
      out.signal_number = e.signal;
      post(run, out);
      break;
    }
    case k::reniced: {
      event out = of(run, p, event::kind::reniced, e);
      out.nice = e.nice;
      post(run, out);
      break;
    }
    case k::ended:
      if (auto it = partial.find(e.pid); it != partial.end() && !it->second.empty()) {
        line_of(run, p, it->second, at(run, e));
        it->second.clear();
      }
      // An end let go with a delivery (or another end) stays in that step:
      // the kernel may run them in either order.
      mark_ended(run, p, e.status, true, at(run, e), e.together);
      break;
    case k::adopted: {
      post(run, of(run, p, event::kind::adopted, e));
      break;
    }
    case k::changed:
    case k::uncertain:
      break;
    }
  }

  void execed(scenario_run &run, const process &p, const tracer::event &e) {
    std::string name = e.program.substr(e.program.rfind('/') + 1);
    if (p.started && p.name == name)
      return; // the program the runner started, as its start says
    event out = of(run, p, event::kind::execed, e);
    out.text = name;
    if (!p.started)
      out.label = name;
    out.lane = lane_of(run, p, name);
    post(run, out);
  }

  void forked(scenario_run &run, const process &parent, const tracer::event &e) {
    event out = of(run, parent, event::kind::forked, e);
    out.peer = e.peer;
    out.thread = e.thread;
    out.peer_name = parent.started ? parent.name : parent.label;
    // A thread is named as one, apart from the main thread of its program.
    if (e.thread)
      out.peer_name += format(" thread %d", e.peer);
    post(run, out);
  }

  // Where a write's descriptor leads to a terminal: else (standard output
  // redirected to a file or a pipe) its bytes are no line of a terminal.
  static bool on_a_terminal(const std::string &target) {
    return starts_with(target, "/dev/pts/") || starts_with(target, "/dev/tty") || target == "/dev/console";
  }

  void output(scenario_run &run, const process &p, const tracer::event &e) {
    if (!on_a_terminal(e.target)) {
      // Told as the write it is, with its first bytes.
      event out = of(run, p, event::kind::call, e);
      out.call = "write";
      std::string shown = printable(e.bytes.substr(0, 40), false) + (e.bytes.size() > 40 ? "..." : "");
      out.text = format("write to %s, no terminal: %zu bytes \"%s\"", e.target.empty() ? "?" : e.target.c_str(),
                        e.bytes.size(), shown.c_str());
      post(run, out);
      return;
    }
    written[e.target] += e.bytes;
    std::string &line = partial[e.pid];
    line += e.bytes;
    for (size_t nl; (nl = line.find('\n')) != std::string::npos;) {
      line_of(run, p, line.substr(0, nl), at(run, e));
      line.erase(0, nl + 1);
    }
  }

  void returned(scenario_run &run, const process &p, const tracer::event &e) {
    // The end of the wait it was seen asleep in; and a wait that took a
    // child's status (its result), asleep first or not.
    std::string call = tracer::person_name(e.call);
    bool woke = e.woke, reaped = call == "wait" && e.result > 0;
    if (woke || reaped) {
      event out = of(run, p, event::kind::wait_ends, e);
      out.call = call;
      if (reaped)
        out.peer = static_cast<pid_t>(e.result);
      post(run, out);
    }
    if (show_calls) {
      event out = of(run, p, event::kind::call, e);
      out.call = e.call;
      out.text = e.text;
      out.result = e.result;
      out.failed = e.result < 0 && e.result >= -4095;
      out.object = object_of_call(call, e.target);
      post(run, out);
    }
    // A signal sent, as the sender's own doing; kill(pid, 0) is only a question.
    if (e.signal > 0 && e.result == 0) {
      event out = of(run, p, event::kind::signal_sent, e);
      out.peer = e.peer;
      out.peer_name = e.peer > 0 ? name_of(run, e.peer) : "";
      out.signal_number = e.signal;
      post(run, out);
    }
  }

  void delivered(scenario_run &run, const process &p, const tracer::event &e) {
    if (show_calls) {
      event out = of(run, p, event::kind::call, e);
      out.call = "signal";
      out.text = e.text;
      post(run, out);
    }
    // A child's news is for its parent's wait, not a signal anyone sent.
    if (e.signal == SIGCHLD)
      return;
    event out = of(run, p, event::kind::signal_taken, e);
    out.signal_number = e.signal;
    out.peer = e.peer == getpid() ? 0 : e.peer;
    out.peer_name = out.peer ? name_of(run, out.peer) : "";
    post(run, out);
  }

  // --- the kernel objects ---

  // The C library's names: semop, mknod.
  static std::string person_call(const tracer::event &e) {
    std::string call = tracer::person_name(e.call);
    return call == "mknodat" ? "mknod" : call;
  }

  // An object the run had not seen, that the call did not make: there
  // before it, made by a process the runner does not trace.
  static bool first_seen(const auto &before, const tracer::event &e) {
    return !e.made && !e.gone && e.pid > 0 && (!before || before->id != e.id);
  }

  // A pipe by the name /proc gives it ("pipe:[4242]"), a named pipe in the
  // working directory by its name there ("fifo").
  static std::string pipe_name(const scenario_run &run, const std::string &name) {
    char *real = realpath(run.dir.c_str(), nullptr);
    std::string dir = std::string(real ? real : run.dir.c_str()) + "/";
    free(real);
    return name.compare(0, dir.size(), dir) == 0 ? name.substr(dir.size()) : name;
  }

  void changed(scenario_run &run, const tracer::event &e) {
    const kernel_objects &k = run.model.objects.now;
    std::string other_fifo; // a scenario file's named pipe, by its name in the directory
    if (e.object == "fifo") {
      // Only the working directory's "fifo" is the scenario's; a file's
      // programs may name theirs as they like.
      char *real = realpath(run.dir.c_str(), nullptr);
      std::string dir = std::string(real ? real : run.dir.c_str()) + "/";
      free(real);
      if (e.target != dir + "fifo") {
        if (!run.config.typed_into || e.target.compare(0, dir.size(), dir) != 0)
          return;
        other_fifo = e.target.substr(dir.size());
      }
    }
    event out;
    out.t = at(run, e);
    out.what = event::kind::object_change;
    out.lane = out.label = kernel_lane;
    out.object = e.object;
    out.values = e.values;
    out.id = e.id;
    if (e.object == "mq")
      out.text = e.text; // its name
    else if (e.object == "pipe")
      out.text = pipe_name(run, e.text);
    else if (!other_fifo.empty())
      out.text = other_fifo;
    else if (e.object != "fifo")
      out.key = e.key;
    out.mode = e.object == "fifo" ? e.mode : e.mode & 0777;
    out.size = e.size;
    out.made = e.made;
    out.gone = e.gone;
    out.off_key = e.off_key;
    out.left_key = e.off_key && (!k.shm || !k.shm->removed);
    if (e.object == "sem")
      out.found = first_seen(k.sem, e);
    else if (e.object == "shm")
      out.found = first_seen(k.shm, e) && !e.off_key;
    else if (e.object == "msg")
      out.found = first_seen(k.msg, e);
    // The model holds key 75's objects alone: another key's (a scenario
    // file's) is found where the tracer first sees it, not made.
    bool sysv = e.object == "sem" || e.object == "shm" || e.object == "msg";
    if ((sysv && out.key != 75) || e.object == "pipe")
      out.found = e.first && !e.made && !e.gone && e.pid > 0;
    if (e.object == "fifo" && run.config.typed_into) // a named pipe there before the file's run
      out.found = e.first && !e.made && !e.gone;
    // A set's values before, as the model holds it under any key.
    if (auto was = run.model.objects.every.find(object_name(out));
        e.object == "sem" && was != run.model.objects.every.end())
      out.before = was->second.values;
    // The cause, as values: a view can draw it from the process.
    if (e.pid > 0) {
      out.pid = e.pid;
      out.by = find_pid(run, e.pid) ? name_of(run, e.pid) : format("pid %d, not started by this run", e.pid);
      out.call = person_call(e);
      out.command = e.command;
      out.why = e.call == "undo" ? event::cause::undo : e.call == "exit" ? event::cause::exit : event::cause::call;
    }
    post(run, out);
  }
};

} // namespace

std::unique_ptr<event_source> make_tracer_source(bool show_calls) {
  return std::make_unique<tracer_source>(show_calls);
}
