// qserver under load: fifty clients at a time for 2000 exchanges, each given
// its own reply; and SIGTERM while clients wait, which removes the queue and
// ends every one of them.

#include <sys/msg.h>
#include <sys/syscall.h>

#include <signal.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

// Not fewer: a client that takes the lowest type up to its pid (a request,
// when the server is behind) failed in 6 of 6 runs of 2000 exchanges and in
// 0 of 6 of 500.
constexpr size_t at_once = 50;
constexpr int exchanges = 2000;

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
// reply to another never reaches it.
TEST_F(load, fifty_clients_at_a_time_for_2000_exchanges) {
  auto s = server();
  std::vector<lab::proc> live;
  std::set<std::string> want;
  int started = 0, done = 0;
  while (done < exchanges) {
    while (live.size() < at_once && started < exchanges) {
      live.push_back(client());
      started++;
    }
    // By looks, not on the clients' pidfds: between two looks several end,
    // and their successors' requests come in a burst, which the server
    // works through while clients wait. Woken at each end, the test starts
    // one client at a time and the queue seldom holds a request: a client
    // that took the lowest type up to its pid failed 6 of 6 runs so, 2 of 4
    // on the pidfds.
    ASSERT_TRUE(lab::eventually([&] {
      return std::any_of(live.begin(), live.end(), [](auto &c) { return c.ended(); });
    })) << done
        << " exchanges done, " << live.size() << " clients wait";
    for (auto c = live.begin(); c != live.end();) {
      if (!c->ended()) {
        ++c;
        continue;
      }
      ASSERT_EQ(c->wait(), status::exit_code(0));
      ASSERT_TRUE(lab::same_bytes(c->out(), qclient_reply(s.pid))) << "client " << c->pid;
      want.insert(replied(c->pid));
      c = live.erase(c);
      done++;
    }
  }
  ASSERT_TRUE(lab::eventually([&] { return server_lines().size() >= exchanges; })) << server_lines().size();
  auto got = server_lines();
  EXPECT_EQ(got.size(), size_t{exchanges});
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(lab::msg_stat(lab::msg_id()).msg_qnum, 0u);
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
