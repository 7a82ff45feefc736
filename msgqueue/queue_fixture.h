// What the tests of qclient and qserver share: records put on and taken off
// the queue under key 75 by hand, and a fixture that starts the server.
#pragma once

#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "harness.h"

namespace queue_tests {

using lab::status;

// Room for replies longer than the client's 256 bytes.
struct record {
  long mtype;
  char mtext[512];
};

using expected::qclient_reply;
using expected::qserver_replied;

inline std::string bytes_of(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
inline int32_t int_of(std::string_view s) {
  int32_t v = 0;
  memcpy(&v, s.data(), std::min(s.size(), sizeof v));
  return v;
}

// What the test's stand-in server (or client) puts on the queue.
inline void put(int id, long type, std::string_view text) {
  record m{};
  m.mtype = type;
  memcpy(m.mtext, text.data(), text.size());
  ASSERT_EQ(msgsnd(id, &m, text.size(), IPC_NOWAIT), 0) << strerror(errno);
}

// The text of the first message of `type`, as soon as there is one.
inline std::optional<std::string> take(int id, long type) {
  record m;
  ssize_t n = -1;
  lab::eventually([&] { return (n = msgrcv(id, &m, sizeof m.mtext, type, IPC_NOWAIT)) >= 0; });
  if (n < 0)
    return std::nullopt;
  return std::string(m.mtext, static_cast<size_t>(n));
}

inline unsigned long queued(int id) { return lab::msg_stat(id).msg_qnum; }

// Takes every message of `type` off the queue; returns how many there were.
inline int take_all(int id, long type) {
  record m;
  int n = 0;
  while (msgrcv(id, &m, sizeof m.mtext, type, IPC_NOWAIT) >= 0)
    n++;
  return n;
}

// The pid of a process that has ended and been reaped: no process has it.
inline pid_t ended_pid() {
  auto r = lab::start({.argv = {"/bin/true"}, .stdout_to = lab::out::null});
  EXPECT_EQ(r.wait(), status::exit_code(0));
  EXPECT_FALSE(lab::alive(r.pid));
  return r.pid;
}

// The replies qserver says on stderr it removed; any other line fails.
inline long removed(const std::string &err) {
  static const std::regex re(expected::qserver_removed_pattern());
  long sum = 0;
  for (const auto &l : lab::lines(err)) {
    std::smatch m;
    std::string line = l + "\n";
    if (std::regex_match(line, m, re))
      sum += std::stol(m[1]);
    else
      ADD_FAILURE() << "unexpected stderr line " << lab::show(l);
  }
  return sum;
}

// A descriptor of the test's, closed however the test ends.
struct descriptor {
  int fd = -1;
  descriptor() = default;
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  ~descriptor() { reset(); }
  void reset(int to = -1) {
    if (fd >= 0)
      close(fd);
    fd = to;
  }
};

// A named pipe at `path` for a program's output. The test holds its only
// reader, which it never reads (the harness would drain a pipe of its own)
// or closes to leave none.
inline void fifo_with_reader(const std::string &path, descriptor &reader) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(chown(path.c_str(), lab::user(), lab::user()), 0) << strerror(errno);
  reader.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.fd, 0) << strerror(errno);
}

// A queue's byte limit lowered to `bytes`: what it holds already stays.
inline void limit(int id, unsigned long bytes) {
  auto ds = lab::msg_stat(id);
  ds.msg_qbytes = bytes;
  ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << strerror(errno);
}

struct queue : lab::test {
  // qclient asleep in its receive, its request on the queue `id`.
  lab::proc waiting_client(int id) {
    auto c = lab::start({.argv = {"qclient"}});
    EXPECT_TRUE(lab::wait_in_syscall(c.pid, SYS_msgrcv)) << lab::show(c.out());
    EXPECT_GE(queued(id), 1u);
    return c;
  }

  // qserver asleep in its receive on the queue it made.
  lab::proc waiting_server(const char *name = "qserver", lab::out to = lab::out::pipe) {
    auto s = lab::start({.argv = {name}, .stdout_to = to});
    EXPECT_TRUE(lab::eventually([] { return lab::msg_id() >= 0; }));
    EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv)) << lab::show(s.err());
    return s;
  }
};

} // namespace queue_tests
