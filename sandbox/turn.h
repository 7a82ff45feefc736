// Taking turns on key 75 where no private IPC namespace can be had: every
// run and test that uses the key in one IPC namespace holds that namespace's
// lock while it does, so no two of them meet under the key.
//
// The lock is an flock on /tmp/ipclab-key75-ipc-INODE.lock, INODE the
// namespace's (/proc/self/ns/ipc). /tmp is sticky and every user's: the file
// is opened without following a link and must be a regular file; it is made
// 0644, as flock needs only a descriptor open for reading. A process started
// by the holder shares its turn through the descriptor it inherits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sandbox {

struct turn {
  int fd = -1;         // the locked descriptor, held to the process's end
  std::string path;    // the lock file
  bool shared = false; // the turn of whoever started this process
  bool waited = false; // someone else had it first
  // The step that failed ("open", "not a regular file", "flock", "timed
  // out") and its errno.
  std::string failed;
  int error = 0;

  bool ok() const { return fd >= 0; }
  // "" when ok, else "open /tmp/...: Permission denied".
  std::string why() const;
};

// The lock file of the IPC namespace this process is in, in `dir`; "" when
// /proc/self/ns/ipc cannot be read.
std::string turn_path(const std::string &dir = "/tmp");

// Takes the turn on key 75 in this process's IPC namespace: at once when a
// descriptor it inherited holds it already, else once the holder lets go.
// `on_wait` is told once, with the holder's pid (0 when unknown), when it
// must wait; `limit` bounds the wait (nullopt: as long as it takes). `dir`
// is for a test of its own.
turn take_turn(std::optional<std::chrono::milliseconds> limit = std::nullopt,
               const std::function<void(pid_t holder)> &on_wait = {}, const std::string &dir = "/tmp");

} // namespace sandbox
