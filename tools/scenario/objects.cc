// The kernel objects: read through sandbox/ as values, their changes as
// typed events for the kernel lane.

#include <sys/stat.h>
#include <sys/types.h>

#include <unistd.h>

#include "objects.h"
#include "text.h"

kernel_objects read_objects(const kernel_objects &before, const std::string &dir) {
  kernel_objects k;
  k.sem = sandbox::sem_set_under(SHARED_KEY);
  k.shm = sandbox::shm_segment_under(SHARED_KEY);
  if (!k.shm && before.shm)
    k.shm = sandbox::shm_segment_at(before.shm->id);
  k.msg = sandbox::msg_queue_under(SHARED_KEY);
  struct stat st;
  if (lstat((dir + "/fifo").c_str(), &st) == 0)
    k.fifo = S_ISFIFO(st.st_mode) ? named_pipe{true, st.st_mode & 0777u} : named_pipe{};
  return k;
}

static event change(const char *object, const auto &after) {
  event e;
  e.what = event::kind::object_change;
  e.lane = e.label = kernel_lane;
  e.object = object;
  if (after) {
    e.id = after->id;
    e.mode = after->perm.mode & 0777;
  } else {
    e.gone = true;
  }
  return e;
}

static bool made(const auto &before, const auto &after) { return after && (!before || before->id != after->id); }

static void sem_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.sem, &a = after.sem;
  if (!made(b, a) && b.has_value() == a.has_value() && (!a || b->values == a->values))
    return;
  event e = change("sem", a);
  e.made = made(b, a);
  if (a)
    e.values.assign(a->values.begin(), a->values.end());
  if (b)
    e.before.assign(b->values.begin(), b->values.end());
  out.push_back(e);
}

static void shm_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.shm, &a = after.shm;
  bool is_new = a && !a->removed && made(b, a);
  if (!is_new && b.has_value() == a.has_value() && (!a || (b->removed == a->removed && b->attached == a->attached)))
    return;
  event e = change("shm", a);
  e.made = is_new;
  if (a) {
    e.size = a->size;
    e.values = {static_cast<long>(a->attached)};
    e.off_key = a->removed;
    e.left_key = a->removed && (!b || !b->removed);
  }
  out.push_back(e);
}

static void msg_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.msg, &a = after.msg;
  if (!made(b, a) && b.has_value() == a.has_value() && (!a || b->messages == a->messages))
    return;
  event e = change("msg", a);
  e.made = made(b, a);
  if (a)
    e.values = {static_cast<long>(a->messages)};
  out.push_back(e);
}

std::vector<event> changes(const kernel_objects &before, const kernel_objects &after) {
  std::vector<event> out;
  sem_changes(before, after, out);
  shm_changes(before, after, out);
  msg_changes(before, after, out);
  if (before.fifo != after.fifo) {
    event e;
    e.what = event::kind::object_change;
    e.lane = e.label = kernel_lane;
    e.object = "fifo";
    if (const auto &a = after.fifo) {
      e.mode = a->is_fifo ? S_IFIFO | a->mode : 0;
      e.values = {static_cast<long>(a->mode)};
    } else {
      e.gone = true;
    }
    out.push_back(e);
  }
  return out;
}

bool set_was(const object_history &history, const std::vector<int> &values) {
  return ever(history, [&](const kernel_objects &k) { return k.sem && k.sem->values == values; });
}

bool queue_was(const object_history &history, unsigned long messages) {
  return ever(history, [&](const kernel_objects &k) { return k.msg && k.msg->messages == messages; });
}

std::vector<std::string> remove_leftovers(bool all_ours) {
  auto ours = [&](const struct ipc_perm &perm) { return all_ours || perm.cuid == geteuid(); };
  std::vector<std::string> removed;
  int id = sandbox::sem_id(SHARED_KEY);
  if (auto ds = sandbox::sem_stat(id); ds && ours(ds->sem_perm)) {
    semctl(id, /* semnum */ 0, IPC_RMID);
    removed.emplace_back("a semaphore set");
  }
  id = sandbox::shm_id(SHARED_KEY);
  if (auto ds = sandbox::shm_stat(id); ds && ours(ds->shm_perm)) {
    shmctl(id, IPC_RMID, nullptr);
    removed.emplace_back("a shared memory segment");
  }
  id = sandbox::msg_id(SHARED_KEY);
  if (auto ds = sandbox::msg_stat(id); ds && ours(ds->msg_perm)) {
    msgctl(id, IPC_RMID, nullptr);
    removed.emplace_back("a message queue");
  }
  return removed;
}

std::vector<std::string> objects_under_key() {
  static const struct {
    const char *kind, *what, *remove;
  } kinds[] = {{"sem", "a semaphore set", "ipcrm -S 75"},
               {"shm", "a shared memory segment", "ipcrm -M 75"},
               {"msg", "a message queue", "ipcrm -Q 75"}};
  std::vector<std::string> found;
  for (const auto &k : kinds)
    for (const auto &row : sandbox::sysvipc_rows(k.kind)) {
      if (row.key() != SHARED_KEY)
        continue;
      auto column = [&](const char *name) {
        std::string value = row.get(name);
        return value.empty() ? std::string("?") : value;
      };
      found.push_back(format("%s (id %d, owner uid %s, mode %s; remove it with `%s`)", k.what, row.id(),
                             column("uid").c_str(), column("perms").c_str(), k.remove));
    }
  return found;
}
