// Hostile input to qclient and qserver: every argument form, and queues under
// the key that are full, hold what no client sent, or are another user's.

#include <sys/msg.h>
#include <sys/syscall.h>

#include <errno.h>
#include <string.h>

#include "hostile.h"

namespace {

using namespace lab;

using expected::qclient_reply;

struct record {
  long mtype;
  char mtext[4096];
};

// Fills the queue with messages of `type` and `size` text bytes until the
// kernel refuses one for want of room; returns how many went in.
int fill_queue(int id, long type, size_t size, int32_t head) {
  record m{};
  m.mtype = type;
  memcpy(m.mtext, &head, sizeof head);
  int n = 0;
  while (msgsnd(id, &m, size, IPC_NOWAIT) == 0)
    n++;
  EXPECT_EQ(errno, EAGAIN);
  return n;
}

std::vector<row> rows() {
  auto queue = [](int mode = 0600, bool foreign = false) {
    return [mode, foreign](scene &s) { s.id = lab::make_msg(mode, foreign ? other() : lab::user()); };
  };
  // A queue full to its byte limit with messages that are not requests.
  auto full = [](scene &s) {
    s.id = lab::make_msg(0600, lab::user());
    EXPECT_GT(fill_queue(s.id, /* type */ 7, 4096, 12345), 0);
  };
  auto full_kept = [](scene &s) {
    auto ds = lab::msg_stat(s.id);
    EXPECT_EQ(ds.msg_cbytes, ds.msg_qbytes);
    EXPECT_EQ(ds.msg_qnum, ds.msg_qbytes / 4096);
  };
  // Oversized requests from pid 1: taken and dropped, never answered.
  auto garbage = [](scene &s) {
    s.id = lab::make_msg(0600, lab::user());
    EXPECT_GT(fill_queue(s.id, /* type */ 1, 4096, 1), 0);
  };
  auto holds = [](unsigned long n, bool foreign = false) {
    return [n, foreign](scene &s) {
      ASSERT_EQ(lab::msg_id(), s.id);
      auto ds = lab::msg_stat(s.id);
      EXPECT_EQ(ds.msg_qnum, n);
      EXPECT_EQ(ds.msg_perm.uid, foreign ? other() : lab::user());
    };
  };
  auto own_pid = [](scene &, lab::proc &p) { EXPECT_TRUE(lab::same_bytes(p.out(), qclient_reply(p.pid))); };
  std::vector<row> rows = {
      {"qclient_ignores_every_argument_form", with("qclient", junk), nullptr, ends(0),
       [](scene &, lab::proc &p) { EXPECT_TRUE(lab::same_bytes(p.out(), qclient_reply(p.pid))); },
       [](scene &) { EXPECT_EQ(lab::msg_id(), -1); }},
      {"qserver_ignores_every_argument_form", with("qserver", junk), nullptr, sleeps_in(SYS_msgrcv), prints(""),
       [](scene &) { EXPECT_EQ(lab::msg_stat(lab::msg_id()).msg_perm.mode & 0777, 0600u); }},
      {"qclient_with_a_full_queue", {"qclient"}, full, sleeps_in(SYS_msgsnd), prints(""), full_kept},
      {"qserver_with_a_full_queue_of_other_messages", {"qserver"}, full, sleeps_in(SYS_msgrcv), prints(""), full_kept},
      {"qserver_with_a_full_queue_of_requests_from_pid_1",
       {"qserver"},
       garbage,
       sleeps_in(SYS_msgrcv),
       prints(""),
       holds(0)},
      {"qclient_with_another_users_queue_0600", {"qclient"}, queue(0600, true), ends(0), own_pid, holds(0, true), true},
      {"qserver_with_another_users_queue_0600",
       {"qserver"},
       queue(0600, true),
       ends(1),
       complains(expected::error_line("qserver", "msgget", EACCES)),
       holds(0, true),
       true},
  };
  for (int mode : {0666, 0777}) {
    std::string m = octal(mode);
    rows.push_back({"qclient_with_another_users_queue_" + m,
                    {"qclient"},
                    queue(mode, true),
                    sleeps_in(SYS_msgrcv),
                    prints(""),
                    holds(1, true),
                    true});
    rows.push_back({"qserver_with_another_users_queue_" + m,
                    {"qserver"},
                    queue(mode, true),
                    sleeps_in(SYS_msgrcv),
                    prints(""),
                    holds(0, true),
                    true});
  }
  return rows;
}

TEST_P(hostile, input) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(queue, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
