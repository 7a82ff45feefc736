// The steps of a scenario file, each carried out on the run: a command
// started in its terminal, a wait over the run's processes and lines or
// over what the kernel holds, a line typed, a signal sent, an expectation
// judged. A wait that is not met by the file's deadline ends the file, and
// says which it was.

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "loop.h"
#include "processes.h"
#include "sampler.h"
#include "sandbox/mqueue.h"
#include "sandbox/status.h"
#include "sandbox/sysv.h"
#include "script_run.h"
#include "step.h"
#include "text.h"

namespace {

std::string read_all(const std::string &path, std::string &why) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    why = strerror(errno);
    return {};
  }
  std::string bytes;
  char buf[4096];
  size_t n;
  // A file larger than any honest one is refused, not read on.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (1U << 20))
    bytes.append(buf, n);
  if (ferror(f))
    why = strerror(errno);
  else if (bytes.size() >= (1U << 20))
    why = "larger than 1 MiB: no scenario file is";
  (void)fclose(f);
  return bytes;
}

// The lanes, one per command, named for its terminal and program.
void name_lanes(file_scenario &f) {
  std::vector<std::string> lanes;
  for (const auto &s : f.steps.steps) {
    if (s.what != script_step::kind::start)
      continue;
    std::string program = s.argv[0].substr(s.argv[0].rfind('/') + 1);
    std::string lane = format("%d: %s", s.terminal, program.c_str());
    for (int n = 2; std::find(lanes.begin(), lanes.end(), lane) != lanes.end(); n++)
      lane = format("%d: %s (%d)", s.terminal, program.c_str(), n);
    lanes.push_back(lane);
  }
  f.sc.lanes = lanes;
}

// The file run_steps carries out: a scenario's script is a plain function
// of its run, and run_file sets this around the one run it makes.
const file_scenario *current = nullptr;

void run_steps(scenario_run &run);

std::unique_ptr<file_scenario> made(script steps, const std::string &name, const std::string &what,
                                    const std::string &dir) {
  auto f = std::make_unique<file_scenario>();
  f->name = name;
  f->what = what;
  f->dir = dir;
  f->steps = std::move(steps);
  for (const auto &s : f->steps.steps)
    f->lines.push_back(s.said);
  name_lanes(*f);
  f->sc.name = f->name.c_str();
  f->sc.what = f->what.c_str();
  for (const auto &l : f->lines)
    f->sc.by_hand.push_back(l.c_str());
  f->sc.seconds = f->steps.deadline;
  f->sc.script = run_steps;
  return f;
}

std::string absolute(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

} // namespace

std::variant<std::unique_ptr<file_scenario>, std::string> load_file(const std::string &path) {
  std::string why;
  std::string bytes = read_all(path, why);
  if (!why.empty())
    return path + ": cannot read it: " + why;
  auto got = read_script(bytes);
  if (auto *e = std::get_if<script_error>(&got))
    return format("%s:%d: expected %s", path.c_str(), e->line, e->expected.c_str());
  script steps = std::get<script>(got);
  // The commands run where the file lies, or where it says, from there.
  std::string here = absolute(path);
  if (here.empty())
    return path + ": cannot find its directory: " + strerror(errno);
  // The path is absolute: its last slash is there, the first for a file in /.
  size_t slash = here.rfind('/');
  here.resize(slash == 0 ? 1 : slash);
  std::string dir = steps.directory.empty()     ? here
                    : steps.directory[0] == '/' ? steps.directory
                                                : here + "/" + steps.directory;
  std::string real = absolute(dir);
  struct stat st {};
  if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return format("%s: its directory %s is no directory here", path.c_str(), dir.c_str());
  return made(std::move(steps), path, "a scenario file, run in " + real, real);
}

std::variant<std::unique_ptr<file_scenario>, std::string> load_commands(const std::vector<std::string> &commands) {
  auto got = script_of_commands(commands);
  if (auto *e = std::get_if<script_error>(&got))
    return format("--run %s: expected %s", commands[static_cast<size_t>(e->line) - 1].c_str(), e->expected.c_str());
  std::string here = absolute(".");
  return made(std::get<script>(got), "--run", "the commands of --run, run in " + here, here);
}

namespace {

// What the steps so far have made of each terminal.
struct terminal_state {
  process *p = nullptr; // its command now
  size_t seen = 0;      // its lines a wait has gone past
};

struct file_run {
  scenario_run &run;
  const file_scenario &f;
  std::map<int, terminal_state> terminals;
  size_t step = 0;

  // The file's deadline, said with the step that waits.
  std::string waiting_for(const script_step &s) const {
    return format("line %d, \"%s\" (the file's deadline is %g s)", s.line, s.said.c_str(), f.steps.deadline);
  }
  bool wait(const script_step &s, const std::function<bool()> &done) {
    return until(run, done, f.steps.deadline + 1, waiting_for(s));
  }
  std::vector<printed_line> lines(int t) const {
    const process *p = terminals.at(t).p;
    return terminal_lines(run, *p);
  }
  // Whether the command of terminal t, or a process it started there, sleeps in `call`.
  bool waits(int t, const std::string &call) {
    const process *p = terminals.at(t).p;
    return std::any_of(run.model.processes.begin(), run.model.processes.end(), [&](const process &q) {
      return (&q == p || (!q.started && !p->terminal.empty() && q.terminal == p->terminal)) && waits_in(q, call);
    });
  }
};

const char *kind_word(object_ref::kind k) {
  switch (k) {
  case object_ref::kind::semaphore_set:
    return "sem";
  case object_ref::kind::shared_memory:
    return "shm";
  case object_ref::kind::message_queue:
    return "msg";
  case object_ref::kind::named_pipe:
    return "fifo";
  case object_ref::kind::posix_queue:
    return "mq";
  }
  return "";
}

// Whether the model's object `o` is the one a step names.
bool names(const object_ref &r, const any_object &o, const std::string &dir) {
  using k = object_ref::kind;
  if (o.object != kind_word(r.what))
    return false;
  switch (r.what) {
  case k::named_pipe:
    // A path of the directory's, as the runner names it, or absolute.
    return (o.mode & 0170000) == 0010000 && (o.name == r.name || dir + "/" + o.name == r.name);
  case k::posix_queue:
    return o.name == r.name;
  case k::shared_memory:
    if (o.off_key)
      return false; // removed, and found under no key any more
    [[fallthrough]];
  default:
    return r.key == object_ref::key_is::any || (r.key == object_ref::key_is::private_key && o.key == 0) ||
           (r.key == object_ref::key_is::given && o.key == r.key_value);
  }
}

// An object's values as the run's events have told them (a set's
// semaphores, a segment's attachments, a queue's messages; none for a named
// pipe), or nothing where there is no such object now. The runner traces
// every process of the file, so the model holds every object they made or
// used, under any key; sampled, every object its looks saw.
std::optional<std::vector<long>> object_now(const object_ref &r, const scenario_run &run) {
  for (const auto &[name, o] : run.model.objects.every)
    if (names(r, o, run.dir))
      return r.what == object_ref::kind::named_pipe ? std::vector<long>{} : o.values;
  return std::nullopt;
}

// Sampled, an expectation reads the kernel as it is now: the last look may
// have come just before the change a wait has seen the cause of (a
// process's end, its undo).
void look_now(scenario_run &run) {
  if (!run.config.traced)
    look_at_objects(run);
}

std::string values_text(const std::vector<long> &v) {
  std::string out;
  for (long x : v)
    out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}

// One step; false where the file cannot go on (a wait not met).
bool carry_out(file_run &fr, const script_step &s) {
  scenario_run &run = fr.run;
  using k = script_step::kind;
  switch (s.what) {
  case k::start: {
    const std::string &lane = fr.f.sc.lanes[static_cast<size_t>(
        std::count_if(fr.f.steps.steps.begin(), fr.f.steps.steps.begin() + static_cast<long>(fr.step),
                      [](const script_step &x) { return x.what == k::start; }))];
    process &p = start(run, lane, s.argv);
    fr.terminals[s.terminal] = {&p, 0};
    return true;
  }
  case k::wait_line: {
    auto &t = fr.terminals[s.terminal];
    if (!fr.wait(s, [&] { return fr.lines(s.terminal).size() > t.seen; }))
      return false;
    t.seen++;
    return true;
  }
  case k::wait_text: {
    auto &t = fr.terminals[s.terminal];
    size_t found = 0;
    bool ok = fr.wait(s, [&] {
      auto all = fr.lines(s.terminal);
      for (size_t n = t.seen; n < all.size(); n++)
        if (all[n].bytes.find(s.text) != std::string::npos) {
          found = n;
          return true;
        }
      return false;
    });
    if (ok)
      t.seen = found + 1;
    return ok;
  }
  case k::wait_call:
    return fr.wait(s, [&] { return fr.waits(s.terminal, s.text); });
  case k::wait_end:
    return fr.wait(s, [&] { return ended(*fr.terminals[s.terminal].p); });
  case k::wait_object:
    return fr.wait(s, [&] { return object_now(s.object, run).has_value(); });
  case k::wait_seconds: {
    double end = monotonic_seconds() + s.seconds;
    return fr.wait(s, [&] { return monotonic_seconds() >= end; });
  }
  case k::type: {
    process &p = *fr.terminals[s.terminal].p;
    say(run, format("types into terminal %d: %s", s.terminal, s.text.c_str()));
    std::string bytes = s.text + "\n";
    const handles *h = handles_of(run, p);
    int pty = h ? h->pty : -1;
    bool typed = pty >= 0 && write(pty, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return expect(run, typed,
                  format("line %d: terminal %d takes the typed line (%s)", s.line, s.terminal,
                         pty < 0 ? "its terminal is closed" : "it does not"));
  }
  case k::signal:
    send_signal(run, *fr.terminals[s.terminal].p, s.number, format("line %d of the file", s.line));
    return true;
  case k::expect_status:
  case k::expect_signal: {
    process &p = *fr.terminals[s.terminal].p;
    if (!fr.wait(s, [&] { return ended(p); }))
      return false;
    int ws = s.what == k::expect_status ? exit_status(s.number) : s.number;
    expect_status(run, p, ws, format("line %d", s.line));
    return true;
  }
  case k::expect_text: {
    auto all = fr.lines(s.terminal);
    bool found = std::any_of(all.begin(), all.end(),
                             [&](const printed_line &l) { return l.bytes.find(s.text) != std::string::npos; });
    expect(run, found, format("line %d, \"%s\": it printed no such line", s.line, s.said.c_str()));
    return true;
  }
  case k::expect_values: {
    look_now(run);
    auto got = object_now(s.object, run);
    expect(run, got && *got == s.values,
           format("line %d, \"%s\": %s", s.line, s.said.c_str(),
                  got ? ("it holds " + values_text(*got)).c_str() : "there is no such object"));
    return true;
  }
  case k::expect_absence: {
    look_now(run);
    auto got = object_now(s.object, run);
    expect(run, !got, format("line %d, \"%s\": there is one", s.line, s.said.c_str()));
    return true;
  }
  }
  return true;
}

// In the machine's namespace (--shared-ipc) the objects the file's
// programs made and left would outlive the run: the runner removes each,
// by the id or name the tracer saw it made with. A private namespace takes
// them with it.
void remove_what_they_made(scenario_run &run) {
  if (run.config.private_ipc)
    return;
  std::map<std::string, const event *> left; // by object: its last change
  for (const event &e : run.events)
    if (e.what == event::kind::object_change && (e.object == "mq" || e.id >= 0))
      left[e.object + " " + (e.object == "mq" ? e.text : std::to_string(e.id))] = &e;
  for (const auto &[what, e] : left) {
    if (e->gone)
      continue;
    bool removed = e->object == "sem"   ? semctl(e->id, 0, IPC_RMID) == 0
                   : e->object == "shm" ? shmctl(e->id, IPC_RMID, nullptr) == 0
                   : e->object == "msg" ? msgctl(e->id, IPC_RMID, nullptr) == 0
                   : e->object == "mq"  ? mq_unlink(e->text.c_str()) == 0
                                        : false;
    std::string name = e->object == "sem"   ? format("the semaphore set id %d", e->id)
                       : e->object == "shm" ? format("the shared memory segment id %d", e->id)
                       : e->object == "msg" ? format("the message queue id %d", e->id)
                                            : "the POSIX queue " + e->text;
    if (removed)
      say(run, "the file's programs left " + name + ": the runner removes it");
  }
}

// The steps in order; false where one ended the file early (a wait not
// met, q at a stop, a signal).
bool carry_all(file_run &fr) {
  scenario_run &run = fr.run;
  const auto &steps = fr.f.steps.steps;
  for (fr.step = 0; fr.step < steps.size(); fr.step++) {
    const script_step &s = steps[fr.step];
    std::string before = fr.step == 0
                             ? "nothing runs yet"
                             : "done: line " + std::to_string(steps[fr.step - 1].line) + ", " + steps[fr.step - 1].said;
    if (!stop_before(run, {before,
                           "the terminals' lines so far, and the namespace's objects",
                           {in_namespace(run, "ipcs")},
                           format("line %d: %s", s.line, s.said.c_str())}))
      return false;
    if (stopped(run) || !carry_out(fr, s))
      return false;
  }
  return true;
}

// Sampled, what the run cannot see of the file's objects, said once, and a
// look before any step: what it finds is there before the run. (Before any
// command: the look for POSIX queues may make a queue of its own.)
void look_before_the_steps(scenario_run &run) {
  if (run.config.traced)
    return;
  if (!run.config.private_ipc)
    say(run, "sampled in the machine's IPC namespace, the runner looks at the System V objects under key 75 alone "
             "and at no POSIX queue: another's are there too");
  else if (!queues_listed())
    say(run, "the runner cannot list the POSIX queues of its IPC namespace here (no mount of them of its own, and "
             "/dev/mqueue is not its namespace's): sampled, it sees none of them");
  look_at_objects(run);
}

void run_steps(scenario_run &run) {
  file_run fr{run, *current, {}, 0};
  look_before_the_steps(run);
  bool done = carry_all(fr);
  // What still runs is ended, as a person closes the terminals, and what
  // the programs made is not left behind.
  // A terminal's command, and what it started there (a launcher's worker
  // that outlives it).
  auto on_terminal = [&](const terminal_state &t, const process &q) {
    return &q == t.p || (!q.started && !t.p->terminal.empty() && q.terminal == t.p->terminal);
  };
  // A command whose program could not be run is on its way to say why and
  // end: that line is not cut off by the end of the steps.
  auto failing_exec = [&] {
    return std::any_of(run.model.processes.begin(), run.model.processes.end(),
                       [](const process &q) { return !ended(q) && q.exec_failed; });
  };
  for (double give_up = monotonic_seconds() + 1; failing_exec() && monotonic_seconds() < give_up;)
    tick(run, 10);
  std::string left;
  for (const auto &[n, t] : fr.terminals) {
    std::string who;
    for (const process &q : run.model.processes)
      if (!ended(q) && !q.thread && on_terminal(t, q)) {
        who += (who.empty() ? "" : ", ") + q.label;
        kill_process(q);
      }
    if (!who.empty())
      left += format("%sterminal %d (%s)", left.empty() ? "" : ", ", n, who.c_str());
  }
  if (!left.empty()) {
    say(run, std::string(done ? "the file's steps are done: " : "") + "the runner ends what still runs in " + left);
    auto all_ended = [&] {
      return std::all_of(run.model.processes.begin(), run.model.processes.end(), [&](const process &q) {
        return ended(q) || q.thread || std::none_of(fr.terminals.begin(), fr.terminals.end(), [&](const auto &t) {
                 return on_terminal(t.second, q);
               });
      });
    };
    for (double end = monotonic_seconds() + 5; !all_ended() && monotonic_seconds() < end;)
      tick(run, run.source->quiet_ms());
  }
  remove_what_they_made(run);
}

} // namespace

bool run_file(const file_scenario &f, const settings &config) {
  settings here = config;
  here.directory = f.dir;
  here.typed_into = true;
  current = &f;
  bool ok = run_scenario(f.sc, here);
  current = nullptr;
  return ok;
}
