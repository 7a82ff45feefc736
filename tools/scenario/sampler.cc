// The sampler's looks at /proc, through sandbox/.

#include <sys/types.h>

#include <unistd.h>

#include <algorithm>

#include "processes.h"
#include "sampler.h"
#include "sandbox/procfs.h"

void look_at_objects(scenario_run &run) {
  for (event &e : changes(run.model.objects.now, read_objects(run.model.objects.now, run.dir))) {
    e.t = now(run);
    post(run, e);
  }
}

static void tell(scenario_run &run, const process &p, event::kind what) { post(run, about(run, p, what)); }

// False once the process has gone.
static bool look_at(scenario_run &run, process &p) {
  auto st = sandbox::stat_of(p.pid);
  if (!st || st->gone()) {
    if (st && st->parent() != getpid())
      mark_ended(run, p, st->exit_code(), true); // a zombie still shows its status
    else if (!st && !p.traced && p.ppid != getpid() && p.leader != p.pid)
      mark_ended(run, p, 0, false); // its parent took the status first
    return false;
  }
  if (!p.looked) {
    p.looked = true;
    p.ppid = st->parent();
  }
  // A started process keeps the name the runner started it by.
  if (st->name != p.name && !p.started) {
    event e = about(run, p, event::kind::execed);
    e.text = e.label = st->name;
    e.lane = lane_of(run, p, st->name);
    post(run, e);
  }
  if (st->parent() != p.ppid) {
    p.ppid = st->parent();
    if (p.ppid == getpid() && !p.started)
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
  p.now_in.clear();
  if (st->state == 'S' || st->state == 'D') {
    const char *call = sandbox::call_name(sandbox::syscall_of(p.pid));
    if (call) {
      p.now_in = call;
      if (p.waiting != call) {
        p.waiting = call;
        // Its writes before the call are on the terminal already.
        read_terminals(run, false);
        event e = about(run, p, event::kind::waits_in);
        e.call = call;
        post(run, e);
      }
    }
  }
  return true;
}

void look_at_processes(scenario_run &run) {
  // By index: a child found is added at the end, and looked at in turn.
  for (size_t k = 0; k < run.model.processes.size(); k++) {
    process &p = run.model.processes[k];
    if (p.ended || p.pid < 0)
      continue;
    look_at(run, p);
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

struct sampler : event_source {
  void poll(scenario_run &run) override {
    look_at_objects(run);
    // A launcher's children first: their ends come before the launcher's.
    look_at_processes(run);
  }
  // At the end the run reads the objects itself.
  void finish(scenario_run &run) override { (void)run; }
};

} // namespace

std::unique_ptr<event_source> make_sampler() { return std::make_unique<sampler>(); }
