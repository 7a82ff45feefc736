// The kernel objects: read through sandbox/ as values, their changes put
// into words for the kernel lane.

#include <sys/stat.h>
#include <sys/types.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "objects.h"
#include "run.h"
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

static std::string mode_string(unsigned mode) {
  std::string s = "p";
  const char *rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; b++)
    s += (mode & (0400u >> b)) ? rwx[b] : '-';
  return s;
}

static event change(const char *object, const std::string &text, std::vector<long> values = {}) {
  event e;
  e.what = event::kind::object_change;
  e.lane = e.label = kernel_lane;
  e.object = object;
  e.text = text;
  e.values = std::move(values);
  return e;
}

static bool made(const auto &before, const auto &after) { return after && (!before || before->id != after->id); }

static void sem_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.sem, &a = after.sem;
  std::vector<long> values;
  if (a)
    values.assign(a->values.begin(), a->values.end());
  if (made(b, a))
    out.push_back(change(
        "sem",
        format("sem set id %d made under key 75: %zu semaphores, mode %o", a->id, a->values.size(), a->perm.mode),
        values));
  if (b.has_value() == a.has_value() && (!a || b->values == a->values))
    return;
  std::string text = "sem";
  for (long v : values)
    text += " " + std::to_string(v);
  out.push_back(change("sem", a ? text : "sem set removed", values));
}

static void shm_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.shm, &a = after.shm;
  if (a && !a->removed && made(b, a))
    out.push_back(
        change("shm", format("shm segment id %d made under key 75: %zu bytes, mode %o", a->id, a->size, a->perm.mode),
               {static_cast<long>(a->attached)}));
  if (b.has_value() == a.has_value() && (!a || (b->removed == a->removed && b->attached == a->attached)))
    return;
  if (!a) {
    out.push_back(change("shm", "shm segment removed"));
    return;
  }
  std::string text = a->removed
                         ? format("shm segment off the key, %lu attached: it goes with the last detach", a->attached)
                         : format("shm %lu attached", a->attached);
  out.push_back(change("shm", text, {static_cast<long>(a->attached)}));
}

static void msg_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.msg, &a = after.msg;
  if (made(b, a))
    out.push_back(change("msg", format("msg queue id %d made under key 75, mode %o", a->id, a->perm.mode),
                         {static_cast<long>(a->messages)}));
  if (b.has_value() == a.has_value() && (!a || b->messages == a->messages))
    return;
  if (!a) {
    out.push_back(change("msg", "msg queue removed"));
    return;
  }
  out.push_back(change("msg", format("msg %lu message%s", a->messages, a->messages == 1 ? "" : "s"),
                       {static_cast<long>(a->messages)}));
}

std::vector<event> changes(const kernel_objects &before, const kernel_objects &after) {
  std::vector<event> out;
  sem_changes(before, after, out);
  shm_changes(before, after, out);
  msg_changes(before, after, out);
  if (before.fifo != after.fifo) {
    const auto &a = after.fifo;
    if (!a)
      out.push_back(change("fifo", "fifo removed"));
    else
      out.push_back(change("fifo", a->is_fifo ? "fifo " + mode_string(a->mode) : "fifo (not a named pipe)",
                           {static_cast<long>(a->mode)}));
  }
  return out;
}

void look_at_objects(scenario_run &run) {
  kernel_objects after = read_objects(run.objects.now, run.dir);
  std::vector<event> changed = changes(run.objects.now, after);
  for (event &e : changed) {
    e.t = now(run);
    post(run, e);
  }
  if (!changed.empty())
    run.objects.shown.push_back(after);
  run.objects.now = after;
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
  // Said as it went: an object the kernel would not remove stays, and is
  // not called removed.
  auto said = [&](const char *what, int result) {
    removed.push_back(
        result == 0 ? format("%s was left under key 75: the runner removes it", what)
                    : format("%s was left under key 75, and the runner cannot remove it: %s", what, strerror(errno)));
  };
  int id = sandbox::sem_id(SHARED_KEY);
  if (auto ds = sandbox::sem_stat(id); ds && ours(ds->sem_perm))
    said("a semaphore set", semctl(id, /* semnum */ 0, IPC_RMID));
  id = sandbox::shm_id(SHARED_KEY);
  if (auto ds = sandbox::shm_stat(id); ds && ours(ds->shm_perm))
    said("a shared memory segment", shmctl(id, IPC_RMID, nullptr));
  id = sandbox::msg_id(SHARED_KEY);
  if (auto ds = sandbox::msg_stat(id); ds && ours(ds->msg_perm))
    said("a message queue", msgctl(id, IPC_RMID, nullptr));
  return removed;
}

// The name /etc/passwd gives `uid`, or "" where it has none: read by hand,
// as getpwuid needs the C library's shared modules, which a static runner
// lacks.
static std::string user_name(unsigned long uid) {
  FILE *f = fopen("/etc/passwd", "re");
  char row[1024];
  std::string name;
  while (f && name.empty() && fgets(row, sizeof row, f)) {
    char *first = strchr(row, ':'), *second = first ? strchr(first + 1, ':') : nullptr;
    if (second && strtoul(second + 1, nullptr, 10) == uid && second[1] >= '0' && second[1] <= '9')
      name.assign(row, first);
  }
  if (f)
    (void)fclose(f);
  return name;
}

// What a person who finds the object in the way can do: its owner or
// creator, or root, may remove it; anyone else must ask.
static std::string what_to_do(const sandbox::sysvipc_row &row, const char *remove) {
  unsigned long me = geteuid(), owner = strtoul(row.get("uid").c_str(), nullptr, 10),
                creator = strtoul(row.get("cuid").c_str(), nullptr, 10);
  if (me == 0 || me == owner || me == creator)
    return format("end the program that uses it, or remove it with `%s`", remove);
  std::string name = user_name(owner);
  return format("it is %s's (uid %lu), not yours to remove: ask them or an administrator",
                name.empty() ? "another user" : name.c_str(), owner);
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
      found.push_back(format("%s (id %d, owner uid %s, mode %s): %s", k.what, row.id(), column("uid").c_str(),
                             column("perms").c_str(), what_to_do(row, k.remove).c_str()));
    }
  return found;
}
