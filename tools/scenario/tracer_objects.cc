// The watched objects. See tracer_objects.h.

#include "tracer_objects.h"

#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "sandbox/mqueue.h"
#include "sandbox/procfs.h"
#include "sandbox/sysv.h"
#include "tracer_calls.h"

namespace tracer {

namespace {

event object_event(const char *kind, int id) {
  event e;
  e.what = event::changed;
  e.object = kind;
  e.id = id;
  return e;
}

// Each reader gives the object as it is now, `known` its state last told
// (nullptr at its first sight): one control call for its state (two for a
// set, whose values are apart), as a ping-pong reads one at every return.

std::optional<event> sem_now(int id, const event *known) {
  auto st = sandbox::sem_stat(id);
  if (!st)
    return std::nullopt;
  std::vector<unsigned short> raw(st->sem_nsems);
  union semun arg;
  arg.array = raw.data();
  if (semctl(id, /* semnum */ 0, GETALL, arg) != 0)
    return std::nullopt;
  event e = object_event("sem", id);
  e.values.assign(raw.begin(), raw.end());
  e.size = raw.size();
  e.mode = st->sem_perm.mode & 0777u;
  e.key = st->sem_perm.__key;
  // The last process to change each semaphore, by semop, by SETVAL or
  // SETALL, or by the adjustment applied at its end: asked only where the
  // state is news (a state already told is not told again).
  if (known == nullptr || known->values != e.values || known->mode != e.mode)
    for (size_t i = 0; i < raw.size(); i++)
      e.last_pids.push_back(semctl(id, static_cast<int>(i), GETPID));
  return e;
}

std::optional<event> shm_now(int id, const event * /* known */) {
  auto st = sandbox::shm_stat(id);
  if (!st)
    return std::nullopt;
  event e = object_event("shm", id);
  e.values = {static_cast<long>(st->shm_nattch)};
  e.last_pids = {st->shm_lpid};
  e.off_key = (st->shm_perm.mode & SHM_DEST) != 0;
  e.size = static_cast<size_t>(st->shm_segsz);
  e.mode = st->shm_perm.mode & 0777u;
  e.key = st->shm_perm.__key;
  return e;
}

std::optional<event> msg_now(int id, const event * /* known */) {
  auto st = sandbox::msg_stat(id);
  if (!st)
    return std::nullopt;
  event e = object_event("msg", id);
  e.values = {static_cast<long>(st->msg_qnum)};
  e.last_pids = {st->msg_lspid, st->msg_lrpid};
  e.mode = st->msg_perm.mode & 0777u;
  e.key = st->msg_perm.__key;
  return e;
}

std::optional<event> fifo_now(const std::string &path, const event * /* known */) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  event e = object_event("fifo", -1);
  e.target = path;
  e.mode = st.st_mode;
  e.values = {static_cast<long>(st.st_mode & 07777)};
  return e;
}

// A POSIX message queue, looked up by name in the tracer's own IPC
// namespace (the tracees'); none once unlinked.
std::optional<event> mq_now(const std::string &name, const event * /* known */) {
  auto a = sandbox::posix_queue(name);
  if (!a)
    return std::nullopt;
  event e = object_event("mq", -1);
  e.text = name;
  e.values = {a->mq_curmsgs};
  e.size = static_cast<size_t>(a->mq_msgsize);
  return e;
}

// A pipe, or a named pipe, through the descriptor `fd` of the held process
// `pid`: its name as /proc gives it ("pipe:[4242]", a named pipe's path) and
// the bytes in it now. The descriptor is borrowed (pidfd_getfd), not opened
// again: an open of a pipe would count as one more reader or writer, and
// could wake a named pipe's open. Nothing where it is no pipe.
std::optional<event> pipe_now(pid_t pid, int fd) {
  std::string name = link_target(sandbox::proc_path(pid, "fd/" + std::to_string(fd)));
  struct stat st {};
  // A terminal, a file: no pipe, and no need to ask more.
  if (name.compare(0, 5, "pipe:") != 0 &&
      (name.empty() || name[0] != '/' || stat(name.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)))
    return std::nullopt;
  auto pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // A pidfd names a process, not a thread: its thread group's leader.
    auto group = sandbox::status_field(pid, "Tgid");
    pid_t leader = group ? static_cast<pid_t>(strtol(group->c_str(), nullptr, 10)) : pid;
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, leader, 0));
  }
  if (pidfd < 0)
    return std::nullopt;
  auto mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  if (mine < 0)
    return std::nullopt;
  int held = 0;
  bool is_pipe = fstat(mine, &st) == 0 && S_ISFIFO(st.st_mode) && ioctl(mine, FIONREAD, &held) == 0;
  ::close(mine);
  if (!is_pipe)
    return std::nullopt;
  event e = object_event("pipe", -1);
  e.text = name;
  e.values = {held};
  return e;
}

bool same_state(const event &a, const event &b) {
  return a.values == b.values && a.off_key == b.off_key && a.mode == b.mode;
}

std::string name_of(const tracee &t) {
  const call_info *c = info_of(t.nr);
  return c ? c->name : "";
}

// Whether the call itself changes objects of the kind: then the change is
// its own, whatever the kernel's record of the last pid says (the waker of
// a semop performs the sleeper's operation, and the record names the
// sleeper).
bool changes(const tracee &t, const std::string &kind) {
  std::string n = name_of(t);
  int cmd = static_cast<int>(t.args[2] & 0xff);
  // An open of what exists (semget, shmget, msgget) changes nothing of it:
  // a change seen then is another process's.
  if (kind == "sem")
    return n == "semop" || n == "semtimedop" ||
           (n == "semctl" && (cmd == SETALL || cmd == SETVAL || cmd == IPC_RMID || cmd == IPC_SET));
  int ctl = static_cast<int>(t.args[1] & 0xff);
  if (kind == "shm")
    return n == "shmat" || n == "shmdt" || (n == "shmctl" && (ctl == IPC_RMID || ctl == IPC_SET));
  if (kind == "mq")
    return n.compare(0, 3, "mq_") == 0;
  if (kind == "pipe")
    return true; // a pipe is told only at its own calls
  if (kind == "msg")
    return n == "msgsnd" || n == "msgrcv" || (n == "msgctl" && (ctl == IPC_RMID || ctl == IPC_SET));
  return n == "mknod" || n == "mknodat";
}

// Who changed `before` into `after`, when not the call at hand: the kernel's
// own record of the last pid.
pid_t recorded_cause(const event &before, const event &after) {
  if (after.object == "sem") {
    for (size_t i = 0; i < after.values.size() && i < after.last_pids.size(); i++)
      if (i >= before.values.size() || before.values[i] != after.values[i])
        return after.last_pids[i];
    return 0;
  }
  if (after.object == "shm")
    return after.last_pids.empty() ? 0 : after.last_pids[0];
  if (after.object == "msg" && after.last_pids.size() == 2 && !before.values.empty() && !after.values.empty())
    return after.values[0] > before.values[0] ? after.last_pids[0] : after.last_pids[1];
  return 0;
}

struct cause {
  pid_t pid = 0;
  std::string call, command;
  const tracee *by = nullptr; // the call at hand, when there is one
};

void tell(session &s, event now, const event *before, const cause &c) {
  now.pid = c.pid;
  now.call = c.call;
  now.command = c.command;
  if (c.by && !changes(*c.by, now.object) && before) {
    // Not the call's doing: the kernel names the process; one that is
    // ending has just had its adjustments applied or its attachments
    // released.
    pid_t other = recorded_cause(*before, now);
    if (other > 0 && other != c.pid) {
      now.pid = other;
      auto it = s.tracees.find(other);
      bool ending = it == s.tracees.end() || it->second.ord.exiting;
      now.call = ending ? (now.object == "sem" ? "undo" : "exit") : "";
      now.command.clear();
    }
  }
  if (!c.by && now.call == "exit" && now.object == "sem")
    now.call = "undo";
  record(s, now);
}

template <class Key, class Reader>
void look(session &s, std::map<Key, event> &known, const Key &key, Reader read, const cause &c, bool made) {
  auto it = known.find(key);
  std::optional<event> now = read(key, it == known.end() ? nullptr : &it->second);
  if (!now) {
    if (it == known.end())
      return;
    event gone = it->second;
    gone.gone = true;
    gone.values.clear();
    gone.last_pids.clear();
    known.erase(it);
    tell(s, gone, nullptr, c);
    return;
  }
  if (it == known.end()) {
    // What is kept is the state alone: a later telling of it (a message
    // that changed no count, the object's removal) is no first sight.
    known[key] = *now;
    now->made = made;
    now->first = true;
    tell(s, *now, nullptr, c);
    return;
  }
  // An object keeps its key for life; the kernel shows a removed segment
  // that lives on as IPC_PRIVATE.
  now->key = it->second.key;
  if (same_state(it->second, *now))
    return;
  event before = it->second;
  it->second = *now;
  tell(s, *now, &before, c);
}

void look_at_all(session &s, const cause &c) {
  std::vector<int> ids;
  for (const auto &kv : s.sems)
    ids.push_back(kv.first);
  for (int id : ids)
    look(s, s.sems, id, sem_now, c, false);
  ids.clear();
  for (const auto &kv : s.shms)
    ids.push_back(kv.first);
  for (int id : ids)
    look(s, s.shms, id, shm_now, c, false);
  ids.clear();
  for (const auto &kv : s.msgs)
    ids.push_back(kv.first);
  for (int id : ids)
    look(s, s.msgs, id, msg_now, c, false);
  std::vector<std::string> paths;
  for (const auto &kv : s.fifos)
    paths.push_back(kv.first);
  for (const auto &p : paths)
    look(s, s.fifos, p, fifo_now, c, false);
  std::vector<std::string> names;
  for (const auto &kv : s.mqueues)
    names.push_back(kv.first);
  for (const auto &n : names)
    look(s, s.mqueues, n, mq_now, c, false);
}

// After a pipe's making, or a read or write that moved bytes, where every
// read and write is seen (else the count could not be kept): the pipe as it
// is now, told at each such call (a woken reader may have taken a write's
// bytes before the writer's return is seen: the count alone would hide the
// write), with the bytes the call moved as its `size`.
void look_at_pipe(session &s, pid_t pid, const tracee &t, const std::string &n) {
  int fd = static_cast<int>(t.args[0]);
  bool made = n == "pipe" || n == "pipe2";
  if (made) {
    std::string b = peek(pid, t.args[0], 2 * sizeof(int));
    if (t.result != 0 || b.size() != 2 * sizeof(int))
      return;
    int fds[2];
    memcpy(fds, b.data(), sizeof fds);
    fd = fds[0];
  }
  std::optional<event> now = pipe_now(pid, fd);
  if (!now)
    return;
  auto it = s.pipes.find(now->text);
  // A named pipe whose making the tracer saw was empty then.
  bool named = s.fifos.count(now->text) != 0;
  if (it == s.pipes.end()) {
    now->made = made;
    now->first = !named;
  }
  if (!made && (it != s.pipes.end() || named)) {
    // The count the call left, from the count before it: a reader it woke
    // may already have taken the bytes. Never less than the kernel holds
    // now (bytes of a writer the tracer did not see).
    long before = it != s.pipes.end() ? it->second.values[0] : 0, moved = t.result;
    long after = n == "read" || n == "readv" ? std::max(before - moved, 0L) : before + moved;
    now->values[0] = std::max(now->values[0], after);
  }
  s.pipes[now->text] = *now;
  now->size = made ? 0 : static_cast<size_t>(t.result);
  tell(s, *now, nullptr, cause{pid, n, "", &t});
}

} // namespace

void look_before_call(tracee &t) {
  std::string n = name_of(t);
  t.existed = false;
  const char *kind = n == "semget" ? "sem" : n == "shmget" ? "shm" : n == "msgget" ? "msg" : nullptr;
  bool creating = kind && ((n == "msgget" ? t.args[1] : t.args[2]) & IPC_CREAT) != 0;
  auto key = static_cast<key_t>(t.args[0]);
  // The kernel's own table lists every object, whatever its mode allows.
  if (creating && key != IPC_PRIVATE)
    t.existed = sandbox::sysvipc_row_under(kind, key).has_value();
}

void look_after_call(session &s, pid_t pid, const tracee &t) {
  std::string n = name_of(t);
  const call_info *c = info_of(t.nr);
  bool ipc = c && c->ipc;
  // A named pipe made, or a file removed that may be one.
  bool named_pipe = n == "mknod" || n == "mknodat" || n == "unlink" || n == "unlinkat";
  bool mq = n.compare(0, 3, "mq_") == 0;
  bool moved = (n == "read" || n == "readv" || n == "write" || n == "writev") && t.result > 0;
  if (s.watch_pipes && (n == "pipe" || n == "pipe2" || moved)) {
    look_at_pipe(s, pid, t, n);
    return;
  }
  if (!ipc && !named_pipe && !mq)
    return;
  cause why{pid, n, command_of(t), &t};
  bool ok = t.result >= 0;
  // A get names its object by its result; the others by their first argument.
  bool get = n == "semget" || n == "shmget" || n == "msgget";
  int id = get ? static_cast<int>(t.result) : static_cast<int>(t.args[0]);
  // IPC_PRIVATE makes a new object, with IPC_CREAT or without; a key makes
  // one only where the kernel held none under it before the call.
  bool creating = get && (static_cast<key_t>(t.args[0]) == IPC_PRIVATE ||
                          (((n == "msgget" ? t.args[1] : t.args[2]) & IPC_CREAT) != 0 && !t.existed));
  if (ok && id >= 0 && n.compare(0, 3, "sem") == 0 && !s.sems.count(id))
    look(s, s.sems, id, sem_now, why, creating);
  else if (ok && id >= 0 && n.compare(0, 3, "shm") == 0 && n != "shmdt" && !s.shms.count(id))
    look(s, s.shms, id, shm_now, why, creating);
  else if (ok && id >= 0 && n.compare(0, 3, "msg") == 0 && !s.msgs.count(id))
    look(s, s.msgs, id, msg_now, why, creating);
  // An mq_open names its queue; the kernel keeps the name without its slash.
  if (n == "mq_open" && ok) {
    std::string name = peek_string(pid, t.args[0], 256);
    if (!name.empty() && name[0] != '/')
      name = "/" + name;
    if (!name.empty() && !s.mqueues.count(name))
      look(s, s.mqueues, name, mq_now, why, (t.args[1] & O_CREAT) != 0);
  }
  if (named_pipe && ok && (n == "mknod" || n == "mknodat")) {
    std::string path = t.path;
    if (path.empty() || path[0] != '/')
      path = link_target("/proc/" + std::to_string(pid) + "/cwd") + "/" + path;
    look(s, s.fifos, path, fifo_now, why, true);
  }
  size_t told = s.ready.size();
  look_at_all(s, why);
  // A message handed straight to a waiting msgrcv changes no count: its
  // send and its receipt are told all the same, as the queue is now.
  if (ok && (n == "msgsnd" || n == "msgrcv")) {
    auto it = s.msgs.find(id);
    bool changed = std::any_of(s.ready.begin() + static_cast<long>(told), s.ready.end(), [&](const event &e) {
      return e.what == event::changed && e.object == "msg" && e.id == id;
    });
    if (it != s.msgs.end() && !changed)
      tell(s, it->second, &it->second, why);
  }
}

void watch_named_pipes(session &s, const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d)
    return;
  std::vector<std::string> found;
  while (const dirent *entry = readdir(d)) {
    std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      found.push_back(path);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  for (const std::string &path : found)
    if (!s.fifos.count(path))
      look(s, s.fifos, path, fifo_now, cause{}, false);
}

void look_after_end(session &s, pid_t pid) { look_at_all(s, cause{pid, "exit", "", nullptr}); }

} // namespace tracer
