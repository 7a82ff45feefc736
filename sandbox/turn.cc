// Taking turns on key 75. See turn.h.

#include "turn.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "procfs.h"

namespace sandbox {

namespace {

turn failure(turn t, const char *step, int error) {
  if (t.fd >= 0)
    close(t.fd);
  t.fd = -1;
  t.failed = step;
  t.error = error;
  return t;
}

// Opens the lock file, making it if there is none. Never through a link, and
// never a FIFO or device someone put there (O_NONBLOCK: such an open cannot
// hang). Without O_CREAT first: in a sticky directory the kernel refuses
// O_CREAT on another user's file (fs.protected_regular), but not a plain open.
int open_lock(const std::string &path) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
      return fd;
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fchmod(fd, 0644); // whatever the umask took away
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

// The pid that holds an flock on the file, from /proc/locks; 0 if none shows.
pid_t holder_of(const struct stat &st) {
  char id[64];
  snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
    std::istringstream f(line);
    std::string n, kind, how, mode, pid, file;
    if (f >> n >> kind >> how >> mode >> pid >> file && kind == "FLOCK" && file == id)
      return static_cast<pid_t>(strtol(pid.c_str(), nullptr, 10));
  }
  return 0;
}

// A descriptor this process inherited on the same file whose open file
// holds the lock already (or now: no one else held it); -1 if none.
int inherited_turn(int own, const struct stat &st) {
  DIR *d = opendir("/proc/self/fd");
  if (!d)
    return -1;
  int found = -1;
  for (struct dirent *e; found < 0 && (e = readdir(d));) {
    int fd = static_cast<int>(strtol(e->d_name, nullptr, 10));
    struct stat other;
    if (e->d_name[0] == '.' || fd == own || fd == dirfd(d) || fstat(fd, &other) != 0)
      continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino && flock(fd, LOCK_EX | LOCK_NB) == 0)
      found = fd;
  }
  closedir(d);
  return found;
}

} // namespace

std::string turn::why() const { return ok() ? "" : failed + " " + path + ": " + strerror(error); }

std::string turn_path(const std::string &dir) {
  struct stat ns;
  if (stat("/proc/self/ns/ipc", &ns) != 0)
    return "";
  return dir + "/ipclab-key75-ipc-" + std::to_string(ns.st_ino) + ".lock";
}

turn take_turn(std::optional<std::chrono::milliseconds> limit, const std::function<void(pid_t)> &on_wait,
               const std::string &dir) {
  turn t;
  t.path = turn_path(dir);
  if (t.path.empty())
    return failure(t, "stat /proc/self/ns/ipc for", errno);
  t.fd = open_lock(t.path);
  if (t.fd < 0)
    return failure(t, "open", errno);
  struct stat st;
  if (fstat(t.fd, &st) != 0)
    return failure(t, "fstat", errno);
  if (!S_ISREG(st.st_mode))
    return failure(t, "not a regular file:", EINVAL);
  if (int had = inherited_turn(t.fd, st); had >= 0) {
    close(t.fd);
    t.fd = had;
    t.shared = true;
    fcntl(t.fd, F_SETFD, FD_CLOEXEC);
    return t;
  }
  auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (flock(t.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK)
      return failure(t, "flock", errno);
    if (!t.waited && on_wait)
      on_wait(holder_of(st));
    t.waited = true;
    if (limit && std::chrono::steady_clock::now() >= end)
      return failure(t, "timed out waiting for the turn on", EWOULDBLOCK);
    // Every waiter on an flock is woken at its release and one wins: looking
    // every few milliseconds is as fair, and keeps the wait bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return t;
}

} // namespace sandbox
