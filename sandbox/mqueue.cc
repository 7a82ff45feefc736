/*
 * Reads a POSIX queue's attributes through a short-lived descriptor, and finds a directory in
 * which the queues of this IPC namespace show. The directory is first sought as a detached mount,
 * made by a forked child and passed back over a socket pair; failing that, a probe queue tests
 * whether /dev/mqueue belongs to this namespace. The result, -1 included, is kept in a static, so
 * the process must enter its final IPC namespace before the first call. Callers share that one
 * descriptor and must not close it.
 */
#include "sandbox/mqueue.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

namespace sandbox {

std::optional<struct mq_attr> posix_queue(const std::string &name) {
  mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1))
    return std::nullopt;
  // mq_flags describes this descriptor, so it shows the O_NONBLOCK given above, not how other
  // openers use the queue.
  struct mq_attr a {};
  int r = mq_getattr(q, &a);
  (void)mq_close(q);
  if (r != 0)
    return std::nullopt;
  return a;
}

// A mount of the POSIX queues of this IPC namespace, attached nowhere, or
// -1. A child makes it in a mount namespace of its own (where the caller's
// user namespace may mount) and hands it over: the caller's own mounts stay
// as they are.
static int own_queue_mount() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return -1;
  pid_t child = fork();
  if (child == 0) {
    // Only the mount namespace is new: the child keeps the caller's IPC namespace, and so its
    // mount shows the caller's queues.
    int fs = unshare(CLONE_NEWNS) == 0 ? fsopen("mqueue", FSOPEN_CLOEXEC) : -1;
    int mount = fs >= 0 && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0
                    ? fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY)
                    : -1;
    char control[CMSG_SPACE(sizeof(int))] = {};
    // The byte goes out on failure too, as 0, so the parent gets an answer either way.
    char byte = mount >= 0 ? 1 : 0;
    struct iovec one = {&byte, 1};
    struct msghdr m {};
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    if (mount >= 0) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      struct cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &mount, sizeof(int));
    }
    _exit(sendmsg(pair[1], &m, 0) == 1 ? 0 : 1);
  }
  // Without this close, recvmsg would wait forever if the child died before sending, as the parent
  // itself would hold the sending end open.
  close(pair[1]);
  int got = -1;
  if (child > 0) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    struct iovec one = {&byte, 1};
    struct msghdr m {};
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const struct cmsghdr *c = recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) == 1 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (byte == 1 && c && c->cmsg_type == SCM_RIGHTS)
      memcpy(&got, CMSG_DATA(c), sizeof(int));
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
      continue;
  }
  close(pair[0]);
  return got;
}

int queue_directory() {
  static int found = -2;
  if (found != -2)
    return found;
  found = own_queue_mount();
  if (found >= 0)
    return found;
  // The pid and O_EXCL keep the probe from opening a queue that already exists.
  std::string probe = "/scenario." + std::to_string(getpid()) + ".look";
  mqd_t q = mq_open(probe.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, nullptr);
  if (q == static_cast<mqd_t>(-1))
    return found;
  int dir = open("/dev/mqueue", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The + 1 drops the slash: an absolute path would make faccessat ignore dir.
  if (dir >= 0 && faccessat(dir, probe.c_str() + 1, F_OK, 0) == 0)
    found = dir;
  else if (dir >= 0)
    close(dir);
  (void)mq_close(q);
  (void)mq_unlink(probe.c_str());
  return found;
}

} // namespace sandbox
