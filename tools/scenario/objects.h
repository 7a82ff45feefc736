// The kernel objects a scenario works on: the semaphore set, the shared
// memory segment and the message queue under key 75, and the named pipe
// "fifo" in the working directory (a scenario file's run, sampled, looks at
// every object: every_change). Each look is a typed snapshot; its
// changes are the kernel lane's events, and the checks compare snapshots,
// never the lane's words.
#pragma once

#include <algorithm>
#include <map>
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

// Any kernel object the events tell of, as the last of them left it: a
// System V object under any key or IPC_PRIVATE, a POSIX queue, a named pipe,
// a pipe. A scenario file's waits and expectations read these.
struct any_object {
  std::string object;       // "sem", "shm", "msg", "mq", "fifo", "pipe"
  int key = 0;              // a System V object's, 0 for IPC_PRIVATE
  int id = -1;              // a System V object's
  std::string name;         // a POSIX queue's "/jobs", a named pipe's path in the directory ("fifo"),
                            // a pipe's ("pipe:[4242]", or its named pipe's path)
  std::vector<long> values; // as the event's: a set's semaphores, a segment's attachments,
                            // a queue's messages, a named pipe's permission bits, a pipe's bytes
  unsigned mode = 0;        // a named pipe's with its type bits; else the permission bits
  bool off_key = false;     // a removed segment that lives on until its last detach
  bool operator==(const any_object &) const = default;
};

// The name an object goes by in `every`: its kind and its id or name
// ("sem 3", "mq /jobs", "fifo fifo", "pipe pipe:[4242]"); "" for a file the
// runner looks at, which is no kernel object.
std::string object_name(const event &e);

struct object_history {
  kernel_objects now;                      // at the last look
  std::vector<kernel_objects> shown;       // every state the kernel lane showed, in order
  std::map<std::string, any_object> every; // every kernel object now, by object_name
};

// A scenario file's sampled look, where no tracer tells its objects: every
// System V object of the runner's namespace (`whole_namespace`: a private
// one, whose objects are all the run's; else, in the machine's, those under
// key 75 and those already seen), every POSIX queue where queues_listed(),
// and every named pipe in `dir`, as the tracer tells them (made, values,
// gone), each change against the model's `every`, its cause unknown. What a
// look `before_the_run` (before any command started) sees is found there,
// made before.
std::vector<event> every_change(const std::map<std::string, any_object> &before, const std::string &dir,
                                bool whole_namespace, bool before_the_run);
// Whether the runner can list the POSIX queues of its IPC namespace: through
// a mount of its own (as root), or /dev/mqueue where that is its namespace's.
bool queues_listed();

// Whether some state the kernel lane showed had `property`.
template <class Property> bool ever(const object_history &history, Property property) {
  return std::any_of(history.shown.begin(), history.shown.end(), property);
}
// Whether it showed the set holding these values, the queue holding so
// many messages.
bool set_was(const object_history &history, const std::vector<int> &values);
bool queue_was(const object_history &history, unsigned long messages);

// Removes what is left under key 75 that is the runner's to remove: all of
// it in a namespace of its own, else what this user made. Says, in words,
// what it removed, and what it could not ("a semaphore set was left under
// key 75: the runner removes it").
std::vector<std::string> remove_leftovers(bool all_ours);
// The objects under key 75, each named for a person with the command that
// removes it.
std::vector<std::string> objects_under_key();
