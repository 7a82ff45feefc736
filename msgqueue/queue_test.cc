// qclient and qserver: the request and reply over the queue under key 75,
// what qclient prints for every kind of reply or none, and how qserver serves
// many clients, skips malformed requests and ends.

#include <sys/msg.h>
#include <sys/syscall.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace {

using lab::status;

// Room for replies longer than the client's 256 bytes.
struct record {
  long mtype;
  char mtext[512];
};

using expected::qclient_reply;
using expected::qserver_replied;

std::string bytes_of(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
int32_t int_of(std::string_view s) {
  int32_t v = 0;
  memcpy(&v, s.data(), std::min(s.size(), sizeof v));
  return v;
}

// What the test's stand-in server (or client) puts on the queue.
void put(int id, long type, std::string_view text) {
  record m{};
  m.mtype = type;
  memcpy(m.mtext, text.data(), text.size());
  ASSERT_EQ(msgsnd(id, &m, text.size(), IPC_NOWAIT), 0) << strerror(errno);
}

// The text of the first message of `type`, as soon as there is one.
std::optional<std::string> take(int id, long type) {
  record m;
  ssize_t n = -1;
  lab::eventually([&] { return (n = msgrcv(id, &m, sizeof m.mtext, type, IPC_NOWAIT)) >= 0; });
  if (n < 0)
    return std::nullopt;
  return std::string(m.mtext, static_cast<size_t>(n));
}

unsigned long queued(int id) { return lab::msg_stat(id).msg_qnum; }

struct queue : lab::test {
  // qclient asleep in its receive, its request on the queue `id`.
  lab::proc waiting_client(int id) {
    auto c = lab::start({.argv = {"qclient"}});
    EXPECT_TRUE(lab::wait_in_syscall(c.pid, SYS_msgrcv)) << lab::show(c.out());
    EXPECT_GE(queued(id), 1u);
    return c;
  }

  // qserver asleep in its receive on the queue it made.
  lab::proc waiting_server(const char *name = "qserver") {
    auto s = lab::start({.argv = {name}, .stdout_to = lab::out::pipe});
    EXPECT_TRUE(lab::eventually([] { return lab::msg_id() >= 0; }));
    EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv)) << lab::show(s.err());
    return s;
  }
};

// --- qclient against qserver ---

struct pair_names {
  const char *server, *client;
};
void PrintTo(const pair_names &p, std::ostream *os) { *os << p.server << " and " << p.client; }
class served : public queue, public ::testing::WithParamInterface<pair_names> {};

// The line goes out on a pipe while qserver still runs: it is line buffered.
TEST_P(served, client_prints_the_servers_pid) {
  auto s = waiting_server(GetParam().server);
  auto c = lab::start({.argv = {GetParam().client}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
  EXPECT_TRUE(s.wait_for(qserver_replied(c.pid))) << lab::show(s.out());
  EXPECT_TRUE(lab::same_bytes(s.out(), qserver_replied(c.pid)));
  EXPECT_FALSE(s.ended());
  EXPECT_EQ(queued(lab::msg_id()), 0u);
}

INSTANTIATE_TEST_SUITE_P(queue, served,
                         ::testing::Values(pair_names{"qserver", "qclient"}, pair_names{"server.out", "client.out"}),
                         [](const auto &info) {
                           return std::string(info.param.server[0] == 'q' ? "q" : "out") + "_names";
                         });

TEST_F(queue, server_queue_is_the_users_own) {
  auto s = waiting_server();
  auto ds = lab::msg_stat(lab::msg_id());
  EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.msg_perm.uid, lab::user());
}

TEST_F(queue, server_serves_200_clients_20_at_a_time) {
  auto s = waiting_server();
  std::set<std::string> want;
  for (int batch = 0; batch < 10; batch++) {
    std::vector<lab::proc> cs;
    cs.reserve(20);
    for (int i = 0; i < 20; i++)
      cs.push_back(lab::start({.argv = {"qclient"}, .stdout_to = lab::out::pipe}));
    for (auto &c : cs) {
      ASSERT_EQ(c.wait(), status::exit_code(0));
      EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
      want.insert(lab::lines(qserver_replied(c.pid)).at(0));
    }
  }
  ASSERT_TRUE(s.wait_lines(200)) << lab::show(s.out());
  auto got = lab::lines(s.out());
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(queued(lab::msg_id()), 0u);
}

// --- qclient with no server, or a stand-in one ---

TEST_F(queue, client_without_a_queue_prints_its_own_pid_at_once) {
  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid)));
  EXPECT_EQ(lab::msg_id(), -1);
}

TEST_F(queue, client_refused_by_the_queue_prints_its_own_pid_at_once) {
  auto other = lab::other_user();
  if (!other)
    GTEST_SKIP() << "no second unprivileged uid";
  int id = lab::make_msg(0600, *other);
  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid)));
  EXPECT_EQ(queued(id), 0u);
}

// The request waits on the queue, and the client with it; removing the queue
// ends the wait with nothing received.
TEST_F(queue, client_without_a_server_waits_with_its_request_queued) {
  int id = lab::make_msg(0600, lab::user());
  auto c = waiting_client(id);
  auto ds = lab::msg_stat(id);
  EXPECT_EQ(ds.msg_qnum, 1u);
  EXPECT_EQ(ds.msg_lspid, c.pid);
  auto req = take(id, /* type */ 1);
  ASSERT_TRUE(req);
  EXPECT_TRUE(lab::same_bytes(*req, bytes_of(c.pid)));
  EXPECT_EQ(lab::state(c.pid), 'S');
  EXPECT_TRUE(c.out().empty()) << lab::show(c.out());

  ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(c.pid)));
}

struct reply_case {
  const char *name;
  size_t size;   // text bytes of the reply
  int32_t value; // in its bytes 0-3, the rest 'x'
};
void PrintTo(const reply_case &r, std::ostream *os) { *os << r.size << " bytes"; }
class replies : public queue, public ::testing::WithParamInterface<reply_case> {};

// The record still holds the request wherever the reply did not write: a
// reply too long to take writes nothing and stays queued.
TEST_P(replies, client_prints_what_its_record_holds) {
  auto rc = GetParam();
  int id = lab::make_msg(0600, lab::user());
  auto c = lab::start({.argv = {"qclient"}});
  auto req = take(id, /* type */ 1);
  ASSERT_TRUE(req);
  ASSERT_TRUE(lab::same_bytes(*req, bytes_of(c.pid)));

  std::string text = (bytes_of(rc.value) + std::string(rc.size, 'x')).substr(0, rc.size);
  put(id, c.pid, text);
  std::string record = bytes_of(c.pid);
  if (rc.size <= 256)
    record.replace(0, std::min<size_t>(rc.size, 4), text.substr(0, 4));
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(int_of(record))));

  if (rc.size > 256) {
    auto left = take(id, c.pid);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), rc.size);
  }
  EXPECT_EQ(queued(id), 0u);
}

INSTANTIATE_TEST_SUITE_P(queue, replies,
                         ::testing::Values(reply_case{"four_bytes", 4, 31337}, reply_case{"negative", 4, -2},
                                           reply_case{"the_most_it_takes_256", 256, 4242},
                                           reply_case{"too_long_257", 257, 4242},
                                           reply_case{"two_bytes", 2, 0x5a5a5a5a}, reply_case{"empty", 0, 4242}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each client takes only the reply typed with its pid, whatever lies first.
TEST_F(queue, two_clients_each_take_their_own_reply) {
  int id = lab::make_msg(0600, lab::user());
  auto a = waiting_client(id);
  auto b = waiting_client(id);
  auto ra = take(id, 1), rb = take(id, 1);
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(lab::same_bytes(*ra, bytes_of(a.pid)));
  EXPECT_TRUE(lab::same_bytes(*rb, bytes_of(b.pid)));

  put(id, b.pid, bytes_of(2222));
  put(id, a.pid, bytes_of(1111));
  EXPECT_EQ(a.wait(), status::exit_code(0));
  EXPECT_EQ(b.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(a.out(), qclient_reply(1111)));
  EXPECT_TRUE(lab::same_bytes(b.out(), qclient_reply(2222)));
  EXPECT_EQ(queued(id), 0u);
}

// --- qserver's requests and its end ---

// A queue left with a backlog is reused. Requests without a whole pid, or
// with a pid that cannot be a reply's type, get nothing; a long one is cut to
// its pid and answered; other types are not touched.
TEST_F(queue, server_answers_whole_requests_and_skips_the_rest) {
  int id = lab::make_msg(0600, lab::user());
  put(id, 1, "ab");
  put(id, 1, "");
  put(id, 1, bytes_of(0));
  put(id, 1, bytes_of(-7));
  put(id, 1, bytes_of(1));
  put(id, 99, bytes_of(4343));
  put(id, 1, bytes_of(424242) + std::string(296, 'y'));
  put(id, 1, bytes_of(434343));
  auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::pipe});

  auto last = take(id, 434343);
  ASSERT_TRUE(last) << lab::show(s.err());
  EXPECT_TRUE(lab::same_bytes(*last, bytes_of(s.pid)));
  auto cut = take(id, 424242);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(lab::same_bytes(*cut, bytes_of(s.pid)));
  EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  EXPECT_EQ(lab::msg_id(), id);
  EXPECT_EQ(queued(id), 1u); // the type-99 message
  EXPECT_TRUE(lab::same_bytes(s.out(), qserver_replied(424242) + qserver_replied(434343)));
  EXPECT_TRUE(s.err().empty()) << lab::show(s.err());
}

// Where qserver waits: receiving a request, or sending a reply to a queue
// too full to take it.
enum where { receiving, sending };
void PrintTo(where w, std::ostream *os) { *os << (w == receiving ? "in msgrcv" : "in msgsnd"); }

struct ending : queue {
  lab::proc parked(where w) {
    if (w == receiving)
      return waiting_server();
    // The request goes, then the other message fills all 4 bytes the queue
    // may hold: the 4-byte reply cannot go in.
    int id = lab::make_msg(0600, lab::user());
    put(id, 1, bytes_of(4242));
    put(id, 99, bytes_of(0));
    auto ds = lab::msg_stat(id);
    ds.msg_qbytes = 4;
    EXPECT_EQ(msgctl(id, IPC_SET, &ds), 0) << strerror(errno);
    auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::pipe});
    EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgsnd)) << lab::show(s.err());
    return s;
  }
};

struct signal_case {
  int sig;
  where w;
};
void PrintTo(const signal_case &c, std::ostream *os) {
  *os << sigabbrev_np(c.sig) << " ";
  PrintTo(c.w, os);
}
class signalled : public ending, public ::testing::WithParamInterface<signal_case> {};

TEST_P(signalled, server_removes_the_queue_and_ends) {
  auto s = parked(GetParam().w);
  s.signal(GetParam().sig);
  EXPECT_EQ(s.wait(), status::exit_code(0));
  EXPECT_EQ(lab::msg_id(), -1);
  EXPECT_TRUE(s.out().empty()) << lab::show(s.out());
  EXPECT_TRUE(s.err().empty()) << lab::show(s.err());
}

INSTANTIATE_TEST_SUITE_P(queue, signalled,
                         ::testing::Values(signal_case{SIGINT, receiving}, signal_case{SIGTERM, receiving},
                                           signal_case{SIGHUP, receiving}, signal_case{SIGTERM, sending}),
                         [](const auto &info) {
                           return std::string(sigabbrev_np(info.param.sig)) +
                                  (info.param.w == receiving ? "_receiving" : "_sending");
                         });

// Suspended and resumed from the shell: the kernel restarts the wait, and
// qserver still answers.
TEST_F(queue, server_survives_stop_and_continue) {
  auto s = waiting_server();
  s.signal(SIGSTOP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(s.pid) == 'T'; }));
  s.signal(SIGCONT);
  EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
  EXPECT_TRUE(s.err().empty()) << lab::show(s.err());
}

class removed : public ending, public ::testing::WithParamInterface<where> {};

// One line and status 1, not a loop on a call that fails at once.
TEST_P(removed, under_the_server_ends_it_with_a_line) {
  auto s = parked(GetParam());
  ASSERT_EQ(msgctl(lab::msg_id(), IPC_RMID, nullptr), 0);
  EXPECT_EQ(s.wait(), status::exit_code(1));
  std::string call = GetParam() == receiving ? "msgrcv" : "msgsnd";
  EXPECT_TRUE(lab::same_bytes(s.err(), expected::error_line("qserver", call, EIDRM)));
  EXPECT_TRUE(s.out().empty()) << lab::show(s.out());
}

INSTANTIATE_TEST_SUITE_P(queue, removed, ::testing::Values(receiving, sending), [](const auto &info) {
  return std::string(info.param == receiving ? "receiving" : "sending");
});

} // namespace
