// qserver under load: bursts of fifty clients at a time, each given its own
// reply; and SIGTERM while clients wait, which removes the queue and ends
// every one of them.

#include <sys/msg.h>
#include <sys/syscall.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

constexpr size_t at_once = 50;

using expected::qclient_reply;
// qserver's line for a client, as lab::lines gives it: without the newline.
std::string replied(pid_t pid) { return lab::lines(expected::qserver_replied(pid)).at(0); }

struct load : lab::test {
  // qserver asleep in its receive on the queue it made; its lines go to a
  // file, which no reader has to drain.
  lab::proc server() {
    auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::file, .file = "server"});
    EXPECT_TRUE(lab::eventually([] { return lab::msg_id() >= 0; }));
    EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv)) << lab::show(s.err());
    return s;
  }
  lab::proc client() { return lab::start({.argv = {"qclient"}, .stdout_to = lab::out::pipe}); }
  std::vector<std::string> server_lines() { return lab::lines(lab::read_file(path("server"))); }
};

// Each client waits only for the reply typed with its own pid: under load a
// reply to another never reaches it, nor a request. The bursts are made, not
// left to chance: stopped, qserver has left its receive, so fifty clients'
// requests wait on the queue, each client asleep in its own receive, beside
// two replies to the test (a live process that never reads them). Continued,
// qserver works through the burst while twenty-five more clients come in, so
// requests and replies share the queue. A client that took the lowest type
// up to its pid took a request before qserver did (caught 20 of 20 runs at
// the first burst, where 2000 clients started as others ended caught it in 6
// of 6 and 500 in 0 of 6); a server that took any type took the test's replies
// for requests (20 of 20).
TEST_F(load, bursts_of_fifty_clients_each_take_their_own_reply) {
  constexpr int bursts = 3;
  constexpr size_t joining = at_once / 2;
  auto s = server();
  int id = lab::msg_id();
  struct {
    long mtype;
    int32_t pid;
  } other{getpid(), getpid()};
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(msgsnd(id, &other, sizeof other.pid, IPC_NOWAIT), 0) << strerror(errno);
  std::set<std::string> want;
  for (int b = 0; b < bursts; b++) {
    s.signal(SIGSTOP);
    ASSERT_TRUE(lab::eventually([&] { return lab::state(s.pid) == 'T'; }));
    std::vector<lab::proc> cs;
    cs.reserve(at_once + joining);
    for (size_t i = 0; i < at_once; i++)
      cs.push_back(client());
    // A client that took something other than its reply has ended: that
    // fails at once, not at the deadline.
    for (auto &c : cs) {
      ASSERT_TRUE(lab::eventually([&] {
        return c.ended() || (lab::state(c.pid) == 'S' && lab::syscall_of(c.pid) == SYS_msgrcv);
      })) << "burst "
          << b << ": client " << c.pid;
      ASSERT_FALSE(c.ended()) << "burst " << b << ": client " << c.pid
                              << " did not wait for its reply: " << lab::show(c.out());
    }
    ASSERT_EQ(lab::msg_stat(id).msg_qnum, at_once + 2) << "burst " << b;
    s.signal(SIGCONT);
    for (size_t i = 0; i < joining; i++)
      cs.push_back(client());
    for (auto &c : cs) {
      ASSERT_EQ(c.wait(), status::exit_code(0)) << "burst " << b << ": client " << c.pid;
      ASSERT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid))) << "burst " << b << ": client " << c.pid;
      want.insert(replied(c.pid));
    }
  }
  size_t total = bursts * (at_once + joining);
  ASSERT_TRUE(lab::eventually([&] { return server_lines().size() >= total; })) << server_lines().size();
  // Asleep in its receive again, the server has written every line.
  ASSERT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  auto got = server_lines();
  EXPECT_EQ(got.size(), total);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(lab::msg_stat(id).msg_qnum, 2u) << "the test's two replies, and nothing else";
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(msgrcv(id, &other, sizeof other.pid, getpid(), IPC_NOWAIT), ssize_t{sizeof other.pid});
  EXPECT_FALSE(s.ended());
  EXPECT_TRUE(s.err().empty()) << lab::show(s.err());
}

// Stopped, qserver has left its receive (the kernel restarts it on
// continuing), so all fifty requests wait on the queue. The SIGTERM that is
// pending when it continues runs before that restart: no reply goes out,
// the queue is removed, and every client's receive fails.
TEST_F(load, sigterm_while_fifty_clients_wait_removes_the_queue_and_ends_them) {
  auto s = server();
  s.signal(SIGSTOP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(s.pid) == 'T'; }));
  std::vector<lab::proc> cs;
  cs.reserve(at_once);
  for (size_t i = 0; i < at_once; i++)
    cs.push_back(client());
  for (auto &c : cs)
    ASSERT_TRUE(lab::wait_in_syscall(c.pid, SYS_msgrcv)) << "client " << c.pid;
  EXPECT_EQ(lab::msg_stat(lab::msg_id()).msg_qnum, at_once);
  s.signal(SIGTERM);
  s.signal(SIGCONT);
  EXPECT_EQ(s.wait(), status::exit_code(0));
  EXPECT_EQ(lab::msg_id(), -1);
  for (auto &c : cs) {
    EXPECT_EQ(c.wait(), status::exit_code(0)) << "client " << c.pid;
    EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid)));
  }
  EXPECT_TRUE(server_lines().empty());
}

// SIGTERM in the middle of the load, as qserver works through a hundred
// waiting requests: every client ends, with qserver's pid when its reply
// reached it, with its own when the queue went first. A reply line may stand
// for a reply that the removal took before its client read it, never for a
// client that was not there. Clients started after the removal find no queue.
TEST_F(load, sigterm_in_the_middle_of_the_load_ends_every_client) {
  auto s = server();
  s.signal(SIGSTOP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(s.pid) == 'T'; }));
  std::vector<lab::proc> cs;
  cs.reserve(2 * at_once);
  std::set<std::string> clients;
  for (size_t i = 0; i < 2 * at_once; i++) {
    cs.push_back(client());
    clients.insert(replied(cs.back().pid));
  }
  for (auto &c : cs)
    ASSERT_TRUE(lab::wait_in_syscall(c.pid, SYS_msgrcv)) << "client " << c.pid;
  s.signal(SIGCONT);
  ASSERT_TRUE(lab::eventually([&] { return lab::msg_stat(lab::msg_id()).msg_qnum < 2 * at_once - 10; }));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), status::exit_code(0));
  EXPECT_EQ(lab::msg_id(), -1);
  std::set<std::string> served;
  for (auto &c : cs) {
    ASSERT_EQ(c.wait(), status::exit_code(0)) << "client " << c.pid;
    if (c.out() == qclient_reply(s.pid))
      served.insert(replied(c.pid));
    else
      EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid))) << "client " << c.pid;
  }
  auto lines = server_lines();
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got.size(), lines.size()) << "a reply line repeated";
  EXPECT_TRUE(std::includes(got.begin(), got.end(), served.begin(), served.end()));
  EXPECT_TRUE(std::includes(clients.begin(), clients.end(), got.begin(), got.end()));
  for (size_t i = 0; i < at_once; i++) {
    auto c = client();
    EXPECT_EQ(c.wait(2s), status::exit_code(0));
    EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid)));
  }
}

} // namespace
