// The sampler's looks at /proc, through sandbox/.

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "processes.h"
#include "sampler.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"

void look_at_objects(scenario_run &run) {
  // A scenario file's programs, sampled, may use any object.
  bool every = run.config.typed_into && !run.config.traced;
  for (event &e :
       every ? every_change(run.model.objects.every, run.dir, run.config.private_ipc, run.model.processes.empty())
             : changes(run.model.objects.now, read_objects(run.model.objects.now, run.dir))) {
    e.t = now(run);
    post(run, e);
  }
}

static void tell(scenario_run &run, const process &p, event::kind what) { post(run, about(run, p, what)); }

// What the looks have seen of each process, by pid: the sampler's own, to
// tell what changed since.
struct process_looks {
  std::map<pid_t, pid_t> parent;     // its parent at the last look
  std::map<pid_t, std::string> told; // the blocking call last told it waits in
};

// Its parent as the last look saw it, else as the model has it.
static pid_t parent_seen(const process_looks &looks, const process &p) {
  auto it = looks.parent.find(p.pid);
  return it != looks.parent.end() ? it->second : p.ppid;
}

// False once the process has gone.
static bool look_at(scenario_run &run, const process &p, process_looks &looks) {
  auto st = sandbox::stat_of(p.pid);
  if (!st || st->gone()) {
    if (st && st->parent() != getpid())
      mark_ended(run, p, st->exit_code(), true); // a zombie still shows its status
    else if (!st && !p.traced && parent_seen(looks, p) != getpid() && p.leader != p.pid)
      mark_ended(run, p, 0, false); // its parent took the status first
    return false;
  }
  // A started process keeps the name the runner started it by.
  if (st->name != p.name && !p.started) {
    event e = about(run, p, event::kind::execed);
    e.text = e.label = st->name;
    e.lane = lane_of(run, p, st->name);
    post(run, e);
  }
  auto [parent, first] = looks.parent.try_emplace(p.pid, st->parent());
  if (!first && st->parent() != parent->second) {
    parent->second = st->parent();
    if (parent->second == getpid() && !p.started)
      tell(run, p, event::kind::adopted);
  }
  if (st->nice() != p.nice) {
    event e = about(run, p, event::kind::reniced);
    e.nice = st->nice();
    post(run, e);
  }
  // Its children before its wait: a launcher forks them, then waits.
  for (pid_t kid : sandbox::children_of(p.pid))
    if (!find_pid(run, kid)) {
      auto kst = sandbox::stat_of(kid);
      event e = about(run, p, event::kind::forked);
      e.peer = kid;
      e.peer_name = kst ? kst->name : "?";
      post(run, e);
    }
  // The call it sleeps in: told the first time, else (asleep in it again,
  // or awake) the model's alone.
  const char *call = st->state == 'S' || st->state == 'D' ? sandbox::call_name(sandbox::syscall_of(p.pid)) : nullptr;
  std::string &told = looks.told[p.pid];
  if (call && told != call) {
    told = call;
    // Its writes before the call are on the terminal already.
    read_terminals(run, false);
    event e = about(run, p, event::kind::waits_in);
    e.call = call;
    post(run, e);
  } else if (p.now_in != (call ? call : "")) {
    event e = about(run, p, event::kind::seen_asleep);
    e.call = call ? call : "";
    post(run, e);
  }
  return true;
}

// One look at every live process: its name (an exec changes it), its parent
// (an orphan's changes), its nice value, the call it sleeps in, its new
// children, its end where the runner is not the one to collect it.
static void look_at_processes(scenario_run &run, process_looks &looks) {
  // By index: a child found is added at the end, and looked at in turn.
  for (size_t k = 0; k < run.model.processes.size(); k++) {
    const process &p = run.model.processes[k];
    if (p.ended || p.pid < 0)
      continue;
    look_at(run, p, looks);
  }
  // A launcher and its short-lived child can come and go between two looks,
  // leaving an orphan the runner never saw: its process group tells whose.
  for (pid_t kid : sandbox::children_of(getpid())) {
    auto st = sandbox::stat_of(kid);
    if (find_pid(run, kid) || !st)
      continue;
    auto owner = std::find_if(run.model.processes.begin(), run.model.processes.end(),
                              [&](const process &p) { return p.started && p.group == st->group(); });
    if (owner == run.model.processes.end())
      continue;
    event e = about(run, *owner, event::kind::adopted);
    e.pid = kid;
    e.peer = owner->pid;
    e.label = st->name;
    post(run, e);
  }
}

namespace {

// How long the sleep a process has just entered asks for, in seconds, as
// /proc/PID/syscall and its memory tell: the request of nanosleep or of a
// relative clock_nanosleep. -1 when it cannot be known.
double requested_sleep(pid_t pid) {
  std::string line = sandbox::read_file(sandbox::proc_path(pid, "syscall"));
  unsigned long long field[7] = {};
  const char *at = line.c_str();
  for (auto &f : field) {
    char *end;
    f = strtoull(at, &end, 0);
    if (end == at)
      return -1;
    at = end;
  }
  long nr = static_cast<long>(field[0]);
  unsigned long long request;
  if (nr == SYS_nanosleep)
    request = field[1];
  else if (nr == SYS_clock_nanosleep && (field[2] & TIMER_ABSTIME) == 0)
    request = field[3];
  else
    return -1;
  struct timespec ts;
  struct iovec local = {&ts, sizeof ts};
  struct iovec remote = {reinterpret_cast<void *>(request), sizeof ts}; // NOLINT(performance-no-int-to-ptr)
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof ts))
    return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The sampler looks every millisecond while anything runs. While every
// process sleeps in a call and a look finds nothing new, what can wake one
// is: a line (its terminal is waited on), an end (its pidfd is), the timer
// of a sleep (looked for when the request runs out), and what the runner
// itself does (a start or a signal: an event, which brings the next look
// back to 1 ms). What none of these shows (an alarm, a process outside
// the run) is seen within the bound: the pause between looks doubles from
// 1 ms up to 64 ms.
constexpr int longest_pause_ms = 64;

struct sampler : event_source {
  int pause_ms = 1;
  bool running = true; // at the last look a process ran, or something new came: the objects looked at fast
  size_t events_seen = 0;
  double last_look = 0;
  // A sleep seen: since when at the latest it began (the look before), and
  // the time it was asked for (-1: unknown).
  struct sleep_seen {
    double since, asked;
  };
  std::map<pid_t, sleep_seen> sleeps;
  std::map<pid_t, int> pidfds;
  process_looks looks;

  ~sampler() override {
    for (const auto &[pid, fd] : pidfds)
      close(fd);
  }

  void wait(scenario_run &run, double seconds, const std::vector<int> &fds) override {
    std::vector<int> all = fds;
    for (const process &p : run.model.processes) {
      auto it = pidfds.find(p.pid);
      if (p.ended || p.pid <= 0) {
        if (it != pidfds.end()) {
          close(it->second);
          pidfds.erase(it);
        }
        continue;
      }
      if (it == pidfds.end())
        it = pidfds.emplace(p.pid, sandbox::open_pidfd(p.pid)).first;
      if (it->second >= 0)
        all.push_back(it->second);
    }
    if (!running) {
      event_source::wait(run, seconds, all);
      return;
    }
    // While a process runs, the objects are looked at every 50 us through
    // the millisecond: a segment made, read and removed within one (seg1
    // and seg2 take less) would come and go unseen between two looks.
    double end = now(run) + seconds;
    double left = seconds;
    while (left > 0) {
      event_source::wait(run, std::min(left, 0.00005), all);
      look_at_objects(run);
      left = end - now(run);
    }
  }

  void poll(scenario_run &run) override {
    look_at_objects(run);
    // A launcher's children first: their ends come before the launcher's.
    look_at_processes(run, looks);
    pace(run);
  }

  // The pause before the next look.
  void pace(scenario_run &run) {
    double t = now(run);
    size_t events = run.events.size();
    bool news = events != events_seen;
    events_seen = events;
    bool all_asleep = true;
    double wake = -1; // the first a timer may end, in run time
    std::map<pid_t, sleep_seen> still;
    for (const process &p : run.model.processes) {
      if (p.ended || p.pid <= 0)
        continue;
      if (p.now_in.empty()) {
        all_asleep = false;
        continue;
      }
      if (p.now_in != "sleep")
        continue;
      auto it = sleeps.find(p.pid);
      sleep_seen seen = it != sleeps.end() ? it->second : sleep_seen{last_look, requested_sleep(p.pid)};
      still[p.pid] = seen;
      double end = seen.asked < 0 ? -1 : seen.since + seen.asked;
      if (end >= 0 && (wake < 0 || end < wake))
        wake = end;
    }
    sleeps.swap(still);
    last_look = t;
    running = !all_asleep || news; // news: a start, a line, a change, which more may follow at once
    pause_ms = news || !all_asleep ? 1 : std::min(pause_ms * 2, longest_pause_ms);
    if (wake >= 0)
      pause_ms = std::clamp(static_cast<int>((wake - t) * 1000), 1, pause_ms);
  }

  int quiet_ms() const override { return pause_ms; }
  // At the end the run reads the objects itself.
  void finish(scenario_run &run) override { (void)run; }
};

} // namespace

std::unique_ptr<event_source> make_sampler() { return std::make_unique<sampler>(); }
