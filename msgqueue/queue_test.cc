// qclient against qserver and against no server or a stand-in one: the
// request and reply over the queue under key 75, and what qclient prints for
// every kind of reply or none.

#include "queue_fixture.h"

namespace {

using namespace queue_tests;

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

} // namespace
