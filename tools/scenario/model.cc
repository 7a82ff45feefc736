// The model's one writer. See model.h.

#include "model.h"

namespace {

// Folds events, one at a time, into the runner's picture of a scenario. apply hands an object
// change to apply_change and any other kind to apply_process. An object event carries the whole
// new state, not a difference: it replaces the entry in `every` and, for the lab's own objects,
// the one in `now`, a copy of which is then added to `shown`. A process event finds its entry by
// pid and edits it or adds a new one; entries are marked ended but not removed. Order matters,
// since a child copies its parent's entry as it stands at that moment.
void apply_sem(kernel_objects &k, const event &e) {
  if (e.gone) {
    k.sem.reset();
    return;
  }
  sandbox::sem_set set;
  set.id = e.id;
  set.perm.mode = e.mode & 0777;
  set.values.assign(e.values.begin(), e.values.end());
  k.sem = set;
}

// The event's first value is the attach count, taken as 0 when there is none. A segment off its
// key stays in the model, marked removed, until an event says it is gone.
void apply_shm(kernel_objects &k, const event &e) {
  if (e.gone) {
    k.shm.reset();
    return;
  }
  sandbox::shm_segment seg;
  seg.id = e.id;
  seg.perm.mode = e.mode & 0777;
  seg.size = e.size;
  seg.attached = e.values.empty() ? 0 : static_cast<unsigned long>(e.values[0]);
  seg.removed = e.off_key;
  k.shm = seg;
}

void apply_msg(kernel_objects &k, const event &e) {
  if (e.gone) {
    k.msg.reset();
    return;
  }
  sandbox::msg_queue q;
  q.id = e.id;
  q.perm.mode = e.mode & 0777;
  q.messages = e.values.empty() ? 0 : static_cast<unsigned long>(e.values[0]);
  k.msg = q;
}

// Three outcomes: gone empties the optional; the FIFO type bits give a pipe with its permissions
// (0010755 gives 0755); anything else under that name leaves a default named_pipe, which is still
// a present value.
void apply_fifo(kernel_objects &k, const event &e) {
  if (e.gone)
    k.fifo.reset();
  else if ((e.mode & 0170000) == 0010000)
    k.fifo = named_pipe{true, e.mode & 0777};
  else
    k.fifo = named_pipe{};
}

// Every kernel object, whatever its key or name: made or changed, or gone.
void apply_any(std::map<std::string, any_object> &every, const event &e) {
  std::string name = object_name(e);
  if (name.empty())
    return;
  if (e.gone) {
    every.erase(name);
    return;
  }
  // Makes a blank entry the first time; every field is then overwritten, so nothing of an earlier
  // state stays.
  any_object &o = every[name];
  o.object = e.object;
  o.key = e.key;
  o.id = e.id;
  o.name = e.object == "fifo" && e.text.empty() ? "fifo" : e.text;
  o.values = e.values;
  o.mode = e.mode;
  o.off_key = e.off_key;
}

// `every` is updated before the filter below, so a set under key 1234 is recorded there but
// reaches neither `now` nor `shown`.
void apply_change(object_history &h, const event &e) {
  apply_any(h.every, e);
  kernel_objects &k = h.now;
  // The model holds the objects under key 75 and ./fifo; a scenario file's
  // others (another key, another name, a POSIX queue) are the events' alone.
  bool sysv = e.object == "sem" || e.object == "shm" || e.object == "msg";
  if ((sysv && e.key != 75) || (e.object == "fifo" && !e.text.empty()))
    return;
  // A POSIX queue or a pipe passes the test above but has no branch here, so it too ends in the
  // last else.
  if (e.object == "sem")
    apply_sem(k, e);
  else if (e.object == "shm")
    apply_shm(k, e);
  else if (e.object == "msg")
    apply_msg(k, e);
  else if (e.object == "fifo")
    apply_fifo(k, e);
  else
    return; // a file the runner looks at: not a kernel object
  h.shown.push_back(k);
}

// A new process, made by `parent`'s fork or found as an orphan of its
// process group: it runs on in its lane and on its terminal.
void add_descendant(scenario_model &m, const process &parent, pid_t pid, const std::string &name) {
  // `leader` stays -1 and `started` false, which is how a descendant differs from a process the
  // runner forked.
  process q;
  q.pid = pid;
  q.ppid = parent.pid;
  q.lane = parent.lane;
  q.traced = parent.traced;
  q.nice = parent.nice;
  q.name = q.label = name;
  q.terminal = parent.terminal;
  q.group = parent.group;
  m.processes.push_back(q);
}

// A process the runner starts, or could not start (no pid, ended at once).
process started(const scenario_model &m, const event &e) {
  process q;
  q.label = e.label;
  q.lane = e.lane;
  q.name = e.program;
  q.started = true;
  q.traced = e.traced;
  q.nice = e.nice;
  q.start_time = e.t;
  // Returns before any pid is set, so pid and leader stay -1 and no lookup finds this entry.
  if (e.what == event::kind::start_failed) {
    q.ended = true;
    q.end_time = e.t;
    return q;
  }
  q.pid = q.leader = e.pid;
  q.group = e.peer ? e.peer : e.pid;
  q.ppid = m.runner;
  q.terminal = e.terminal;
  return q;
}

void apply_process(scenario_model &m, const event &e) {
  process *p = find_process(m, e.pid);
  switch (e.what) {
  case event::kind::started:
  case event::kind::start_failed:
    if (!p)
      m.processes.push_back(started(m, e));
    break;
  case event::kind::found:
    if (!p) {
      process q;
      q.pid = e.pid;
      q.traced = e.traced;
      q.lane = e.lane;
      q.name = q.label = e.label;
      m.processes.push_back(q);
    }
    break;
  case event::kind::forked:
    if (p && !find_process(m, e.peer)) {
      // The new entry is the last one, so the thread mark is set through back().
      add_descendant(m, *p, e.peer, e.peer_name);
      m.processes.back().thread = e.thread;
    }
    break;
  case event::kind::adopted:
    if (p) {
      p->ppid = m.runner;
    } else if (const process *from = find_process(m, e.peer)) {
      // add_descendant makes `from` the parent; the next line corrects that, since the orphan is
      // now the runner's child.
      add_descendant(m, *from, e.pid, e.label);
      m.processes.back().ppid = m.runner;
    }
    break;
  case event::kind::execed:
    if (p) {
      p->exec_failed = false;
      p->name = e.text;
      p->label = e.label;
      p->lane = e.lane;
    }
    break;
  case event::kind::reniced:
    if (p)
      p->nice = e.nice;
    break;
  // seen_asleep may carry an empty call, which clears `now_in` just as wait_ends does.
  case event::kind::waits_in:
  case event::kind::seen_asleep:
    if (p)
      p->now_in = e.call;
    break;
  case event::kind::wait_ends:
    if (p)
      p->now_in.clear();
    break;
  case event::kind::line:
    if (p)
      p->lines.push_back({e.t, e.text});
    break;
  case event::kind::call:
    if (p && e.call == "execve" && e.failed)
      p->exec_failed = true;
    break;
  case event::kind::ended:
    if (p && !p->ended) {
      p->ended = true;
      p->status_known = e.status_known;
      p->status = e.status;
      p->end_time = e.t;
    }
    break;
  case event::kind::collected:
    // Only fills in a status the end left unknown; `end_time` stays as the ended event set it.
    if (p && p->ended && !p->status_known) {
      p->status_known = true;
      p->status = e.status;
    }
    break;
  default:
    break;
  }
}

} // namespace

// System V objects are named by id, not key, because several can share key 0 (IPC_PRIVATE). An
// empty result marks something that is no kernel object.
std::string object_name(const event &e) {
  if (e.object == "sem" || e.object == "shm" || e.object == "msg")
    return e.object + " " + std::to_string(e.id);
  if (e.object == "mq" || e.object == "pipe")
    return e.object + " " + e.text;
  if (e.object == "fifo")
    return "fifo " + (e.text.empty() ? std::string("fifo") : e.text);
  return "";
}

process *find_process(scenario_model &m, pid_t pid) {
  return const_cast<process *>(find_process(static_cast<const scenario_model &>(m), pid));
}

const process *find_process(const scenario_model &m, pid_t pid) {
  // Unset pids and leaders are -1, so without this a lookup of -1 would match a failed start or
  // any descendant.
  if (pid <= 0)
    return nullptr;
  for (const process &p : m.processes)
    if (p.pid == pid || p.leader == pid)
      return &p;
  return nullptr;
}

void apply(scenario_model &m, const event &e) {
  if (e.what == event::kind::object_change)
    apply_change(m.objects, e);
  else
    apply_process(m, e);
}
