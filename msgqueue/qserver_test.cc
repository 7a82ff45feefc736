// qserver: how it serves many clients when replies find no room, skips
// malformed requests, and ends on a signal, a lost output or a queue it
// cannot remove.

#include <sched.h>

#include "queue_fixture.h"

namespace {

using namespace queue_tests;

// The queues near their limit are limited to 1 KiB, room for 256 four-byte
// messages: the server reads the limit, so it fills as a queue at the usual
// 16 KiB does, and the kernel's walk of it for each receive stays short.
constexpr int room = 256;
constexpr unsigned long room_bytes = room * sizeof(int32_t);

// Near the limit: 254 replies that clients which have ended will never
// read leave room for two messages, which requests and replies share. Two
// requests go in and 18 clients wait to send theirs; a server that waited
// for room to reply would wait with them for ever. This one takes the
// requests as room lets them in and holds each reply until it fits, or
// makes room by removing unread replies; every client is answered, and
// every unread reply is either still queued or counted on stderr.
TEST_F(queue, twenty_clients_beside_254_unread_replies_are_all_answered) {
  int id = lab::make_msg(0600, lab::user());
  limit(id, room_bytes);
  pid_t gone = ended_pid();
  for (int i = 0; i < room - 2; i++)
    put(id, gone, bytes_of(4242));
  std::vector<lab::proc> cs;
  cs.reserve(20);
  for (int i = 0; i < 20; i++)
    cs.push_back(lab::start({.argv = {"qclient"}, .stdout_to = lab::out::pipe}));
  for (auto &c : cs)
    ASSERT_TRUE(lab::eventually([&] { return lab::state(c.pid) == 'S'; }));
  auto s = waiting_server();
  std::set<std::string> want;
  auto end = std::chrono::steady_clock::now() + lab::patience;
  for (auto &c : cs) {
    auto left = std::chrono::duration_cast<lab::duration>(end - std::chrono::steady_clock::now());
    EXPECT_EQ(c.wait(std::max(left, lab::duration(0))), status::exit_code(0)) << "client " << c.pid << " of 20";
    EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
    want.insert(qserver_replied(c.pid));
  }
  ASSERT_TRUE(s.wait_lines(20)) << lab::show(s.out());
  auto got = lab::lines(s.out());
  EXPECT_EQ(got.size(), 20u);
  std::set<std::string> lines;
  for (const auto &l : got)
    lines.insert(l + "\n");
  EXPECT_EQ(lines, want);
  // Asleep in its receive, the server is done with any removal.
  ASSERT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  EXPECT_EQ(removed(s.err()) + take_all(id, gone), room - 2);
  EXPECT_EQ(queued(id), 0u);
}

// A queue left full of replies, every other one to a process that still
// exists: the server removes exactly the others, in one go, and keeps the
// replies that a live process may still read.
TEST_F(queue, a_full_queue_loses_only_the_replies_to_ended_processes) {
  auto live = lab::start({.argv = {"/bin/sleep", "60"}, .stdout_to = lab::out::null});
  ASSERT_TRUE(lab::wait_in_syscall(live.pid, SYS_clock_nanosleep));
  pid_t gone = ended_pid();
  int id = lab::make_msg(0600, lab::user());
  limit(id, room_bytes);
  for (int i = 0; i < room; i++)
    put(id, i % 2 ? live.pid : gone, bytes_of(4242));
  auto s = waiting_server();
  EXPECT_TRUE(lab::same_bytes(s.err(), expected::qserver_removed(room / 2)));
  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
  EXPECT_EQ(take_all(id, gone), 0);
  EXPECT_EQ(take_all(id, live.pid), room / 2);
  EXPECT_EQ(queued(id), 0u);
}

// The requests of one client that has ended, whose replies nobody will read.
// One at a time, each answered before the next: 255 replies leave room for
// one more request, and 256 fill the queue, so that a server waiting for
// requests would keep every client out for ever. Poured in as fast as room
// comes: 384 fill it with requests and replies, and a server that waited
// for room to reply would wait for ever. The server removes them as it needs
// room, says how many, and has a line for each reply it sent; the next
// client is answered at once.
struct ended_case {
  const char *name;
  int requests;
  bool one_at_a_time;
};
void PrintTo(const ended_case &c, std::ostream *os) { *os << c.requests << " requests"; }
class ended_client : public queue, public ::testing::WithParamInterface<ended_case> {};

TEST_P(ended_client, replies_are_removed_and_the_next_client_answered) {
  const auto &c = GetParam();
  auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::file, .file = "server"});
  ASSERT_TRUE(lab::eventually([] { return lab::msg_id() >= 0; }));
  int id = lab::msg_id();
  limit(id, room_bytes);
  pid_t gone = ended_pid();
  record m{};
  m.mtype = 1;
  memcpy(m.mtext, &gone, sizeof gone);
  for (int i = 0; i < c.requests; i++) {
    ASSERT_TRUE(lab::eventually([&] { return msgsnd(id, &m, sizeof gone, IPC_NOWAIT) == 0; }))
        << "request " << i << " found no room; qserver's stderr " << lab::show(s.err());
    // The last message sent is then the server's reply: a busy wait, as
    // the server answers in microseconds, that yields the processor at each
    // look: on two busy processors the server may need this one to answer.
    auto end = std::chrono::steady_clock::now() + lab::patience;
    while (c.one_at_a_time && lab::msg_stat(id).msg_lspid != s.pid) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "request " << i << " not answered";
      sched_yield();
    }
  }
  auto server_lines = [&] { return lab::lines(lab::read_file(path("server"))); };
  ASSERT_TRUE(lab::eventually([&] { return server_lines().size() >= size_t(c.requests); })) << server_lines().size();

  auto client = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(client.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(client.out(), qclient_reply(s.pid)));
  ASSERT_TRUE(lab::eventually([&] { return server_lines().size() > size_t(c.requests); })) << server_lines().size();
  auto got = server_lines();
  auto to_gone =
      std::count_if(got.begin(), got.end(), [&](const auto &l) { return l + "\n" == qserver_replied(gone); });
  EXPECT_EQ(to_gone, c.requests);
  EXPECT_EQ(got.back() + "\n", qserver_replied(client.pid));
  ASSERT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  long n = removed(s.err());
  EXPECT_GE(n, c.requests - room);
  EXPECT_EQ(n + take_all(id, gone), c.requests);
  EXPECT_FALSE(s.ended());
}

INSTANTIATE_TEST_SUITE_P(queue, ended_client,
                         ::testing::Values(ended_case{"255_one_at_a_time", room - 1, true},
                                           ended_case{"256_one_at_a_time", room, true},
                                           ended_case{"384_at_once", room + room / 2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A reply to a live process is never dropped: it waits in the server, and
// several wait in the order of their requests, each going out as room comes.
TEST_F(queue, replies_without_room_wait_and_go_out_in_order) {
  std::vector<lab::proc> live;
  for (int i = 0; i < 3; i++) {
    live.push_back(lab::start({.argv = {"/bin/sleep", "60"}, .stdout_to = lab::out::null}));
    ASSERT_TRUE(lab::wait_in_syscall(live.back().pid, SYS_clock_nanosleep));
  }
  int id = lab::make_msg(0600, lab::user());
  for (auto &p : live)
    put(id, 1, bytes_of(p.pid));
  // The test's own message takes the only room the queue will have.
  put(id, getpid(), bytes_of(0));
  limit(id, 4);
  auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::pipe});
  ASSERT_TRUE(lab::eventually([&] { return queued(id) == 1; })) << "requests left " << queued(id) - 1;
  EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_clock_nanosleep));
  EXPECT_TRUE(lab::same_bytes(s.out(), ""));

  ASSERT_TRUE(take(id, getpid()));
  std::string want;
  for (auto &p : live) {
    auto r = take(id, p.pid);
    ASSERT_TRUE(r) << "no reply to " << p.pid << "; lines " << lab::show(s.out());
    EXPECT_TRUE(lab::same_bytes(*r, bytes_of(s.pid)));
    want += qserver_replied(p.pid);
  }
  EXPECT_TRUE(s.wait_for(want)) << lab::show(s.out());
  EXPECT_TRUE(lab::same_bytes(s.out(), want));
  EXPECT_TRUE(lab::same_bytes(s.err(), ""));
  EXPECT_FALSE(s.ended());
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

// Where qserver waits: receiving a request, or holding a reply that the
// queue has no room for (it looks for room every 10 ms, asleep between).
enum where { receiving, holding };
void PrintTo(where w, std::ostream *os) { *os << (w == receiving ? "in msgrcv" : "holding a reply"); }

struct ending : queue {
  lab::proc parked(where w) {
    if (w == receiving)
      return waiting_server();
    // The request goes, then the test's own message fills all 4 bytes the
    // queue may hold: the 4-byte reply cannot go in, and as the test lives,
    // its message is not the server's to remove.
    int id = lab::make_msg(0600, lab::user());
    put(id, 1, bytes_of(4242));
    put(id, getpid(), bytes_of(0));
    limit(id, 4);
    auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::pipe});
    EXPECT_TRUE(lab::eventually([&] { return queued(id) == 1; }));
    EXPECT_TRUE(lab::wait_in_syscall(s.pid, SYS_clock_nanosleep)) << lab::show(s.err());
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
                                           signal_case{SIGHUP, receiving}, signal_case{SIGTERM, holding}),
                         [](const auto &info) {
                           return std::string(sigabbrev_np(info.param.sig)) +
                                  (info.param.w == receiving ? "_receiving" : "_holding");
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

class removed_under : public ending, public ::testing::WithParamInterface<where> {};

// One line and status 1, not a loop on a call that fails at once. Asleep in
// msgrcv the server learns that the queue went; holding a reply, its next
// call finds no queue under the id, whichever call that is.
TEST_P(removed_under, the_server_ends_it_with_a_line) {
  auto s = parked(GetParam());
  ASSERT_EQ(msgctl(lab::msg_id(), IPC_RMID, nullptr), 0);
  EXPECT_EQ(s.wait(), status::exit_code(1));
  if (GetParam() == receiving)
    EXPECT_TRUE(lab::same_bytes(s.err(), expected::error_line("qserver", "msgrcv", EIDRM)));
  else
    EXPECT_TRUE(s.err() == expected::error_line("qserver", "msgsnd", EINVAL) ||
                s.err() == expected::error_line("qserver", "msgrcv", EINVAL))
        << lab::show(s.err());
  EXPECT_TRUE(s.out().empty()) << lab::show(s.out());
}

INSTANTIATE_TEST_SUITE_P(queue, removed_under, ::testing::Values(receiving, holding), [](const auto &info) {
  return std::string(info.param == receiving ? "receiving" : "holding");
});

// With no reader left on its output (as in `qserver | head -c0`), the line's
// write fails: the server removes the queue, says so and ends with 1. The
// client it had just answered is not left waiting: it has the reply, or,
// when the queue went first, ends with its own pid. The pipe is a named one
// the test opens and closes, so it holds the only reader.
TEST_F(queue, server_without_a_reader_removes_the_queue_and_ends_with_1) {
  descriptor reader;
  ASSERT_NO_FATAL_FAILURE(fifo_with_reader(path("out"), reader));
  auto s = lab::start({.argv = {"qserver"}, .stdout_to = lab::out::file, .file = "out"});
  ASSERT_TRUE(lab::eventually([] { return lab::msg_id() >= 0; }));
  ASSERT_TRUE(lab::wait_in_syscall(s.pid, SYS_msgrcv));
  reader.reset();

  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(c.out() == qclient_reply(s.pid) || c.out() == qclient_reply(c.pid)) << lab::show(c.out());
  EXPECT_EQ(s.wait(), status::exit_code(1));
  EXPECT_EQ(lab::msg_id(), -1);
  EXPECT_TRUE(lab::same_bytes(s.err(), expected::error_line("qserver", "write", EPIPE)));
}

// Another user's queue, open to all: qserver serves on it, but the removal
// that a signal asks for is refused. It says so, ends with 1, and the queue
// stays with its owner.
TEST_F(queue, server_that_cannot_remove_the_queue_says_so_and_ends_with_1) {
  auto other = lab::other_user();
  if (!other)
    GTEST_SKIP() << "no second unprivileged uid";
  int id = lab::make_msg(0666, *other);
  auto s = waiting_server();
  auto c = lab::start({.argv = {"qclient"}});
  EXPECT_EQ(c.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(c.out(), qclient_reply(s.pid)));
  EXPECT_TRUE(s.wait_for(qserver_replied(c.pid)));
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), status::exit_code(1));
  EXPECT_TRUE(lab::same_bytes(s.err(), expected::error_line("qserver", "msgctl", EPERM)));
  EXPECT_EQ(lab::msg_id(), id);
  EXPECT_EQ(lab::msg_stat(id).msg_perm.uid, *other);
}

// The line's write blocks: on a terminal whose output is stopped (Ctrl-S),
// or on a pipe that nobody reads and that is full. SIGTERM interrupts the
// write, and the server ends as SIGTERM ends it anywhere else: at once (the
// signal is not held back until the write is done), with the queue removed.
enum class blocked { stopped_terminal, full_pipe };
void PrintTo(blocked b, std::ostream *os) {
  *os << (b == blocked::stopped_terminal ? "stopped terminal" : "full pipe");
}
class blocked_write : public queue, public ::testing::WithParamInterface<blocked> {};

bool asleep_in(pid_t pid, long call) { return lab::state(pid) == 'S' && lab::syscall_of(pid) == call; }

TEST_P(blocked_write, ends_on_sigterm_with_the_queue_removed) {
  bool tty = GetParam() == blocked::stopped_terminal;
  descriptor held; // the pipe's reader, or the terminal
  if (!tty) {
    ASSERT_NO_FATAL_FAILURE(fifo_with_reader(path("out"), held));
  }
  auto s = waiting_server("qserver", tty ? lab::out::pty : lab::out::file);
  int id = lab::msg_id();
  if (tty) {
    // The server's terminal, opened a second time by the test.
    char name[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(s.pid) + "/fd/1").c_str(), name, sizeof name - 1), 0);
    held.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(held.fd, 0) << name << ": " << strerror(errno);
    ASSERT_EQ(tcflow(held.fd, TCOOFF), 0) << strerror(errno);
  }
  // Requests in the test's own name, a batch at a time; each reply goes out
  // before its line, so the test takes them all until a line's write blocks.
  int answered = 0;
  while (!asleep_in(s.pid, SYS_write)) {
    ASSERT_LT(answered, 20000) << "the output never filled";
    for (int i = 0; i < (tty ? 1 : 100); i++)
      put(id, 1, bytes_of(getpid()));
    ASSERT_TRUE(lab::eventually([&] {
      answered += take_all(id, getpid());
      return (queued(id) == 0 && asleep_in(s.pid, SYS_msgrcv)) || asleep_in(s.pid, SYS_write);
    })) << answered
        << " answered";
  }
  s.signal(SIGTERM);
  EXPECT_EQ(s.wait(), status::exit_code(0));
  EXPECT_EQ(lab::msg_id(), -1);
  EXPECT_TRUE(lab::same_bytes(s.err(), ""));
}

INSTANTIATE_TEST_SUITE_P(queue, blocked_write, ::testing::Values(blocked::stopped_terminal, blocked::full_pipe),
                         [](const auto &info) {
                           return std::string(info.param == blocked::stopped_terminal ? "stopped_terminal"
                                                                                      : "full_pipe");
                         });

} // namespace
