// The model's one writer. See model.h.

#include "model.h"

namespace {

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

void apply_fifo(kernel_objects &k, const event &e) {
  if (e.gone)
    k.fifo.reset();
  else if ((e.mode & 0170000) == 0010000)
    k.fifo = named_pipe{true, e.mode & 0777};
  else
    k.fifo = named_pipe{};
}

void apply_change(object_history &h, const event &e) {
  kernel_objects &k = h.now;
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

} // namespace

void apply(scenario_model &m, const event &e) {
  if (e.what == event::kind::object_change)
    apply_change(m.objects, e);
}
