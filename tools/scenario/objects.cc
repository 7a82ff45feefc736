// The kernel objects: read through sandbox/ as values, their changes as
// typed events for the kernel lane.

#include <sys/stat.h>
#include <sys/types.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "objects.h"
#include "sandbox/mqueue.h"
#include "text.h"

// Reads the state of kernel objects and turns the difference between two looks into events. There
// are two routes: read_objects and changes compare snapshots of the objects under the shared key
// and the pipe "fifo", while every_change compares a map of known objects with a fresh look at a
// wider set. Both compare against the earlier state the caller passes in, so a caller that does
// not carry it forward gets the same change again. remove_leftovers and objects_under_key deal
// with what still sits under the key.
kernel_objects read_objects(const kernel_objects &before, const std::string &dir) {
  kernel_objects k;
  k.sem = sandbox::sem_set_under(SHARED_KEY);
  k.shm = sandbox::shm_segment_under(SHARED_KEY);
  // The old id is tried only when the key finds nothing, so a new segment under the key wins over
  // a removed one that is still attached.
  if (!k.shm && before.shm)
    k.shm = sandbox::shm_segment_at(before.shm->id);
  k.msg = sandbox::msg_queue_under(SHARED_KEY);
  struct stat st;
  // lstat does not follow a symbolic link, so a link called "fifo" is not taken for the pipe it
  // points to. If the call fails, k.fifo stays empty, which stands for no such file.
  if (lstat((dir + "/fifo").c_str(), &st) == 0)
    k.fifo = S_ISFIFO(st.st_mode) ? named_pipe{true, st.st_mode & 0777u} : named_pipe{};
  return k;
}

// Serves the set, the segment and the queue alike, as each has an id and a perm. An empty `after`
// means the object is gone, and the event then carries no id or mode from it.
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

// A different id is a different object. If id 3 is removed and id 4 made between two looks, the
// result is one made event and no gone event.
static bool made(const auto &before, const auto &after) { return after && (!before || before->id != after->id); }

static void sem_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.sem, &a = after.sem;
  // Nothing is told when the set is not new and its presence and values are unchanged. The
  // has_value comparison must come before the values: once it holds and `a` is present, `b` is
  // present too and may be dereferenced.
  if (!made(b, a) && b.has_value() == a.has_value() && (!a || b->values == a->values))
    return;
  event e = change("sem", a);
  e.made = made(b, a);
  if (a)
    e.values.assign(a->values.begin(), a->values.end());
  // The earlier values let the wording of an undo name just the semaphores that moved.
  if (b)
    e.before.assign(b->values.begin(), b->values.end());
  out.push_back(e);
}

static void shm_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.shm, &a = after.shm;
  // A segment already marked for removal is not told as made, even when its id is new.
  bool is_new = a && !a->removed && made(b, a);
  if (!is_new && b.has_value() == a.has_value() && (!a || (b->removed == a->removed && b->attached == a->attached)))
    return;
  event e = change("shm", a);
  e.made = is_new;
  if (a) {
    e.size = a->size;
    e.values = {static_cast<long>(a->attached)};
    e.off_key = a->removed;
    // off_key holds at every look after the removal, left_key only at the one where it first
    // shows. A later detach therefore reads as a plain change of attachments.
    e.left_key = a->removed && (!b || !b->removed);
  }
  out.push_back(e);
}

static void msg_changes(const kernel_objects &before, const kernel_objects &after, std::vector<event> &out) {
  const auto &b = before.msg, &a = after.msg;
  // Only the count is compared, so a send and a receive between two looks cancel out and leave no
  // event.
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
  // The events come out in this fixed order of kinds, whatever order the changes happened in.
  sem_changes(before, after, out);
  shm_changes(before, after, out);
  msg_changes(before, after, out);
  if (before.fifo != after.fifo) {
    event e;
    e.what = event::kind::object_change;
    e.lane = e.label = kernel_lane;
    e.object = "fifo";
    if (const auto &a = after.fifo) {
      // The snapshot holds permission bits only, so the type bit is put back for the wording to
      // recognise a named pipe. Mode 0 marks anything else.
      e.mode = a->is_fifo ? S_IFIFO | a->mode : 0;
      e.values = {static_cast<long>(a->mode)};
    } else {
      e.gone = true;
    }
    out.push_back(e);
  }
  return out;
}

namespace {

// The names in a directory (none where it could not be opened), less the
// hidden ones.
std::vector<std::string> entries(DIR *d) {
  // Takes over `d` and closes it, so the caller must not use the stream afterwards.
  std::vector<std::string> names;
  while (const dirent *e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.')
      names.emplace_back(e->d_name);
  if (d)
    closedir(d);
  return names;
}

event state_of(const char *object) {
  event e;
  e.what = event::kind::object_change;
  e.lane = e.label = kernel_lane;
  e.object = object;
  return e;
}

using states = std::map<std::string, event>;

void sysv_now(states &now, const std::map<std::string, any_object> &before, bool whole_namespace) {
  for (const char *kind : {"sem", "shm", "msg"})
    for (const auto &row : sandbox::sysvipc_rows(kind)) {
      event e = state_of(kind);
      e.id = row.id();
      e.key = row.key();
      // The lookup goes by object_name, so the kind and id must already be set in `e`.
      auto was = before.find(object_name(e));
      // In a shared namespace other programs' objects are passed over, but one already known is
      // kept even after it has lost the key.
      if (!whole_namespace && e.key != SHARED_KEY && was == before.end())
        continue;
      // An object keeps its key for life; the kernel shows a removed
      // segment that lives on as IPC_PRIVATE.
      if (was != before.end())
        e.key = was->second.key;
      if (e.object == "sem") {
        // The row and this lookup are separate reads. An object removed between them is left out
        // of `now`, and every_change tells it as gone if it was known.
        auto set = sandbox::sem_set_at(e.id);
        if (!set)
          continue;
        e.values.assign(set->values.begin(), set->values.end());
        e.size = set->values.size();
        e.mode = set->perm.mode & 0777;
      } else if (e.object == "shm") {
        auto seg = sandbox::shm_segment_at(e.id);
        if (!seg)
          continue;
        e.values = {static_cast<long>(seg->attached)};
        e.size = seg->size;
        e.mode = seg->perm.mode & 0777;
        e.off_key = seg->removed;
      } else {
        auto q = sandbox::msg_queue_at(e.id);
        if (!q)
          continue;
        e.values = {static_cast<long>(q->messages)};
        e.mode = q->perm.mode & 0777;
      }
      now[object_name(e)] = e;
    }
}

void queues_now(states &now) {
  int dir = sandbox::queue_directory();
  // closedir in entries also closes the descriptor given to fdopendir. Opening "." afresh leaves
  // the one from queue_directory open, and gives the listing a read position of its own that
  // starts at the beginning.
  int d = dir < 0 ? -1 : openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string &name : entries(d < 0 ? nullptr : fdopendir(d))) {
    event e = state_of("mq");
    // A POSIX queue's name starts with a slash, which its directory entry lacks.
    e.text = "/" + name;
    auto a = sandbox::posix_queue(e.text);
    if (!a)
      continue;
    e.values = {a->mq_curmsgs};
    e.size = static_cast<size_t>(a->mq_msgsize);
    now[object_name(e)] = e;
  }
}

// The directory's named pipes, and whatever is called "fifo" there (the
// lab's own name, told even when it is no named pipe).
void named_pipes_now(states &now, const std::string &dir) {
  for (const std::string &name : entries(opendir(dir.c_str()))) {
    std::string path = dir;
    path.append("/").append(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || (!S_ISFIFO(st.st_mode) && name != "fifo"))
      continue;
    event e = state_of("fifo");
    // An empty text stands for the lab's own pipe, and every_change applies the same rule to a
    // pipe that is gone.
    e.text = name == "fifo" ? "" : name;
    // The type bits stay in the mode for a named pipe. The permission bits go into the values as
    // well, so a chmod of something else called "fifo" still counts as a change.
    e.mode = S_ISFIFO(st.st_mode) ? st.st_mode : 0;
    e.values = {static_cast<long>(st.st_mode & 0777)};
    now[object_name(e)] = e;
  }
}

} // namespace

bool queues_listed() { return sandbox::queue_directory() >= 0; }

std::vector<event> every_change(const std::map<std::string, any_object> &before, const std::string &dir,
                                bool whole_namespace, bool before_the_run) {
  states now;
  sysv_now(now, before, whole_namespace);
  if (whole_namespace && queues_listed())
    queues_now(now);
  named_pipes_now(now, dir);
  std::vector<event> out;
  for (const auto &[name, o] : before) {
    // Absence from `now` proves removal only for kinds this look covered. Queues that were not
    // listed, and unnamed pipes, must not be told as gone.
    bool looked_at = o.object == "sem" || o.object == "shm" || o.object == "msg" || o.object == "fifo" ||
                     (o.object == "mq" && whole_namespace && queues_listed());
    if (!looked_at || now.count(name))
      continue;
    event e = state_of(o.object.c_str());
    e.id = o.id;
    e.key = o.key;
    e.text = o.object == "fifo" && o.name == "fifo" ? "" : o.name;
    e.gone = true;
    out.push_back(e);
  }
  for (auto &[name, e] : now) {
    auto was = before.find(name);
    if (was == before.end()) {
      e.found = before_the_run;
      // A segment first seen during the run but already off the key gets neither flag, so it is
      // told by its state alone.
      e.made = !e.found && !e.off_key;
      out.push_back(e);
      continue;
    }
    const any_object &o = was->second;
    // The id and key need no comparison: the name includes the id, and the key was carried over
    // from the earlier look.
    if (o.values == e.values && o.mode == e.mode && o.off_key == e.off_key)
      continue;
    if (e.object == "sem")
      e.before = o.values;
    e.left_key = e.off_key && !o.off_key;
    out.push_back(e);
  }
  return out;
}

// The vectors must match in length and order, and a state without a set never matches.
bool set_was(const object_history &history, const std::vector<int> &values) {
  return ever(history, [&](const kernel_objects &k) { return k.sem && k.sem->values == values; });
}

bool queue_was(const object_history &history, unsigned long messages) {
  return ever(history, [&](const kernel_objects &k) { return k.msg && k.msg->messages == messages; });
}

std::vector<std::string> remove_leftovers(bool all_ours) {
  // The creator's uid decides, as IPC_SET can change the owner but not the creator.
  auto ours = [&](const struct ipc_perm &perm) { return all_ours || perm.cuid == geteuid(); };
  std::vector<std::string> removed;
  // Said as it went: an object the kernel would not remove stays, and is
  // not called removed.
  auto said = [&](const char *what, int result) {
    // errno is read before any other library call can overwrite it, since the removal is evaluated
    // as the argument of this call.
    removed.push_back(
        result == 0 ? format("%s was left under key 75: the runner removes it", what)
                    : format("%s was left under key 75, and the runner cannot remove it: %s", what, strerror(errno)));
  };
  int id = sandbox::sem_id(SHARED_KEY);
  // A missing object, or one that is not ours, is passed over without a word. IPC_RMID ignores the
  // semaphore number.
  if (auto ds = sandbox::sem_stat(id); ds && ours(ds->sem_perm))
    said("a semaphore set", semctl(id, /* semnum */ 0, IPC_RMID));
  id = sandbox::shm_id(SHARED_KEY);
  // A segment that is still attached leaves the key at once but lives until its last detach.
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
    // `second` is the colon before the uid: in "lab:x:1000:1000" the number read is 1000. The
    // digit test matters because strtoul gives 0 for an empty or non-numeric field, which would
    // otherwise match uid 0.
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
  // ipcrm's capital options take a key where the small ones take an id. The 75 is spelled out in
  // the text, so it must change together with SHARED_KEY.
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
      // An empty column shows as "?" so that the sentence has no gap.
      auto column = [&](const char *name) {
        std::string value = row.get(name);
        return value.empty() ? std::string("?") : value;
      };
      found.push_back(format("%s (id %d, owner uid %s, mode %s): %s", k.what, row.id(), column("uid").c_str(),
                             column("perms").c_str(), what_to_do(row, k.remove).c_str()));
    }
  return found;
}
