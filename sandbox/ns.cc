// A private IPC namespace. See ns.h.

#include "ns.h"

#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

namespace sandbox {

namespace {

void write_map(const char *file, const std::string &text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  // The text goes in one write, as the kernel accepts an ID map only once per namespace.
  [[maybe_unused]] ssize_t w = write(fd, text.data(), text.size());
  close(fd);
}

} // namespace

std::string isolation::why() const { return ok() ? "" : strerror(error); }

isolation make_ipc_private() {
  if (unshare(CLONE_NEWIPC) == 0)
    return {isolation::ipc, 0};
  // Both ids are read before the unshare: in a new user namespace without maps they would read as
  // the overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
    return {isolation::none, errno};
  // setgroups must be denied before an unprivileged process may write gid_map.
  write_map("/proc/self/setgroups", "deny");
  // For uid 1000 this is "1000 1000 1": inside id, outside id, and a length of one.
  write_map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  write_map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  return {isolation::user_namespace, 0};
}

bool user_namespace_allowed() {
  // unshare cannot be undone, so a child tries it and the caller stays in its own namespace.
  pid_t pid = fork();
  if (pid == 0)
    _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int ws = 0;
  while (pid > 0 && waitpid(pid, &ws, 0) < 0 && errno == EINTR)
    continue;
  return pid > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

} // namespace sandbox
