// A POSIX message queue by its name, as the kernel holds it now: for the
// runner's tracer and the waits of a scenario file alike.
#pragma once

#include <mqueue.h>

#include <optional>
#include <string>

namespace sandbox {

// The attributes of the queue named `name` ("/q", as mq_open takes it), or
// none where there is no such queue or it cannot be opened for reading.
std::optional<struct mq_attr> posix_queue(const std::string &name);

// A directory of the POSIX queues of this process's IPC namespace, or -1: a
// mount of its own, else /dev/mqueue where a queue made here shows there
// (it may be another namespace's). The namespace is the caller's for its
// whole life: found once.
int queue_directory();

} // namespace sandbox
