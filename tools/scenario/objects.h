// The kernel objects a scenario works on: the semaphore set, the shared
// memory segment and the message queue under key 75, and the named pipe
// "fifo" in the working directory. Each look is a typed snapshot; its
// changes are the kernel lane's events, and the checks compare snapshots,
// never the lane's words.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "event.h"
#include "sandbox/sysv.h"

struct named_pipe {
  bool is_fifo = false; // else something other than a named pipe is called "fifo"
  unsigned mode = 0;    // a named pipe's permission bits
  bool operator==(const named_pipe &) const = default;
};

struct kernel_objects {
  std::optional<sandbox::sem_set> sem;
  // A removed segment lives on, off the key, until its last detach.
  std::optional<sandbox::shm_segment> shm;
  std::optional<sandbox::msg_queue> msg;
  std::optional<named_pipe> fifo;
  bool operator==(const kernel_objects &) const = default;
};

// The objects now; `before` gives the id of a segment that may have left
// the key.
kernel_objects read_objects(const kernel_objects &before, const std::string &dir);
// What changed from one snapshot to the next, as kernel lane events
// (their time not yet set).
std::vector<event> changes(const kernel_objects &before, const kernel_objects &after);

struct object_history {
  kernel_objects now;                // at the last look
  std::vector<kernel_objects> shown; // every state the kernel lane showed, in order
};

// Whether some state the kernel lane showed had `property`.
template <class Property> bool ever(const object_history &history, Property property) {
  return std::any_of(history.shown.begin(), history.shown.end(), property);
}
// Whether it showed the set holding these values, the queue holding so
// many messages.
bool set_was(const object_history &history, const std::vector<int> &values);
bool queue_was(const object_history &history, unsigned long messages);

// Removes what is left under key 75 that is the runner's to remove: all of
// it in a namespace of its own, else what this user made. Says what it
// removed, in words ("a semaphore set").
std::vector<std::string> remove_leftovers(bool all_ours);
// The objects under key 75, each named for a person with the command that
// removes it.
std::vector<std::string> objects_under_key();
