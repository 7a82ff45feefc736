// gate1 and gate2: the rendezvous on semaphore 0, the lines they print, and
// what every kind of signal leaves of the set.

#include <sys/sem.h>
#include <sys/syscall.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

using expected::gate1_released;
using expected::gate2_values;

// gate1's two lines before its wait.
std::string waiting_lines() { return expected::gate1_initial(1, 1, 1) + expected::gate1_raised(2, 3, 4); }

struct gate : lab::test {
  // gate1 asleep in its wait for zero, its two lines printed.
  lab::proc waiting_gate1() {
    auto g = lab::start({.argv = {"gate1"}});
    EXPECT_TRUE(g.wait_for(waiting_lines())) << lab::show(g.out());
    EXPECT_TRUE(lab::eventually([] { return lab::sem_id() >= 0 && lab::sem_zcnt(lab::sem_id(), 0) >= 1; }));
    return g;
  }
};

TEST_F(gate, ordinary_run) {
  auto g1 = waiting_gate1();
  auto r2 = lab::run({.argv = {"gate2"}});
  EXPECT_EQ(r2.st, status::exit_code(0));
  // gate1 may remove the set before gate2's second reading, which then
  // repeats the first.
  bool second_read = r2.out == gate2_values(2, 3, 4) + gate2_values(0, 3, 4);
  bool removed_first = r2.out == gate2_values(2, 3, 4) + gate2_values(2, 3, 4);
  EXPECT_TRUE(second_read || removed_first) << lab::show(r2.out);
  EXPECT_EQ(g1.wait(), status::exit_code(0));
  bool before = g1.out() == waiting_lines() + gate1_released(0, 3, 4);
  bool after = g1.out() == waiting_lines() + gate1_released(2, 3, 4);
  EXPECT_TRUE(before || after) << lab::show(g1.out());
  EXPECT_EQ(lab::sem_id(), -1);
}

TEST_F(gate, gate1_alone_prints_two_lines_and_waits) {
  auto g = waiting_gate1();
  EXPECT_TRUE(lab::same_bytes(g.out(), waiting_lines()));
  EXPECT_FALSE(g.ended());
  EXPECT_EQ(lab::sem_values(lab::sem_id()), (std::vector<int>{2, 3, 4}));
}

TEST_F(gate, set_is_the_users_own) {
  auto g = waiting_gate1();
  auto ds = lab::sem_stat(lab::sem_id());
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.sem_perm.uid, lab::user());
  EXPECT_EQ(ds.sem_nsems, 3u);
  // What ipcs shows a person, from the kernel's own listing.
  EXPECT_EQ(lab::sysvipc_field("sem", "perms"), "600");
  EXPECT_EQ(lab::sysvipc_field("sem", "uid"), std::to_string(lab::user()));
  EXPECT_EQ(lab::sysvipc_field("sem", "nsems"), "3");
}

// A signal gate1 catches ends its wait: no third line, no set, 128+N.
class caught : public gate, public ::testing::WithParamInterface<int> {};

TEST_P(caught, during_the_wait_removes_the_set) {
  int sig = GetParam();
  auto g = waiting_gate1();
  g.signal(sig);
  EXPECT_EQ(g.wait(), status::exit_code(128 + sig));
  EXPECT_TRUE(lab::same_bytes(g.out(), waiting_lines()));
  EXPECT_EQ(lab::sem_id(), -1);
}

// Every signal gate1 routes to its clean-up: 1 to 19 but SIGKILL and SIGSTOP.
std::vector<int> caught_signals() {
  std::vector<int> v;
  for (int sig = 1; sig <= 19; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      v.push_back(sig);
  return v;
}

INSTANTIATE_TEST_SUITE_P(gate, caught, ::testing::ValuesIn(caught_signals()),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(gate, suspend_stops_and_continue_ends) {
  auto g = waiting_gate1();
  g.signal(SIGTSTP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(g.pid) == 'T'; }));
  EXPECT_NE(lab::sem_id(), -1);
  g.signal(SIGCONT);
  EXPECT_EQ(g.wait(), status::exit_code(128 + SIGCONT));
  EXPECT_TRUE(lab::same_bytes(g.out(), waiting_lines()));
  EXPECT_EQ(lab::sem_id(), -1);
}

// What gate1 does not catch leaves the set, with the raise undone.
TEST_F(gate, uncaught_signals_leave_the_set_at_one) {
  for (int sig : {SIGKILL, SIGXCPU}) {
    auto g = waiting_gate1();
    int id = lab::sem_id();
    g.signal(sig);
    EXPECT_EQ(g.wait(), status::killed_by(sig)) << sigabbrev_np(sig);
    EXPECT_EQ(lab::sem_id(), id) << sigabbrev_np(sig);
    EXPECT_EQ(lab::sem_values(id), (std::vector<int>{1, 1, 1})) << sigabbrev_np(sig);
  }
  // The next gate1 opens the same set and runs as usual.
  int id = lab::sem_id();
  auto g = waiting_gate1();
  EXPECT_EQ(lab::sem_id(), id);
  EXPECT_TRUE(lab::same_bytes(g.out(), waiting_lines()));
}

TEST_F(gate, window_change_changes_nothing) {
  auto g = waiting_gate1();
  g.signal(SIGWINCH);
  g.signal(SIGURG);
  // Still asleep on semaphore 0 (the C library makes semop a semtimedop),
  // and gate2 still releases it.
  EXPECT_TRUE(lab::wait_in_syscall(g.pid, SYS_semtimedop));
  EXPECT_EQ(lab::sem_zcnt(lab::sem_id(), 0), 1);
  EXPECT_EQ(lab::run({.argv = {"gate2"}}).st, status::exit_code(0));
  EXPECT_EQ(g.wait(), status::exit_code(0));
  EXPECT_EQ(lab::lines(g.out()).size(), 3u);
}

TEST_F(gate, second_gate1_joins_and_one_gate2_releases_both) {
  auto first = waiting_gate1();
  auto second = lab::start({.argv = {"gate1"}});
  ASSERT_TRUE(second.wait_for(waiting_lines())) << lab::show(second.out());
  ASSERT_TRUE(lab::eventually([] { return lab::sem_zcnt(lab::sem_id(), 0) == 2; }));
  EXPECT_FALSE(first.ended());
  lab::run({.argv = {"gate2"}});
  EXPECT_EQ(first.wait(), status::exit_code(0));
  EXPECT_EQ(second.wait(), status::exit_code(0));
  for (auto *g : {&first, &second})
    EXPECT_EQ(lab::lines(g->out()).size(), 3u) << lab::show(g->out());
  EXPECT_EQ(lab::sem_id(), -1);
}

TEST_F(gate, gate2_without_a_set_prints_zeros_and_creates_nothing) {
  auto r = lab::run({.argv = {"gate2"}}, 2s);
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, gate2_values(0, 0, 0) + gate2_values(0, 0, 0)));
  EXPECT_EQ(lab::sem_id(), -1);
}

// gate2 alone on a set at 2 3 4: it lowers semaphore 0 to 0, its wait for
// zero holds at once, and as it ends the kernel gives the 2 back.
TEST_F(gate, gate2_alone_leaves_the_set_as_it_found_it) {
  int id = lab::make_sem(3, 0600, lab::user());
  unsigned short start[] = {2, 3, 4};
  ASSERT_EQ(semctl(id, 0, SETALL, start), 0);
  auto r = lab::run({.argv = {"gate2"}});
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, gate2_values(2, 3, 4) + gate2_values(0, 3, 4)));
  EXPECT_EQ(lab::sem_values(id), (std::vector<int>{2, 3, 4}));
}

TEST_F(gate, gate2_waits_in_its_lowering_while_semaphore_0_is_below_2) {
  int id = lab::make_sem(3, 0600, lab::user());
  unsigned short ones[] = {1, 1, 1};
  ASSERT_EQ(semctl(id, 0, SETALL, ones), 0);
  auto g2 = lab::start({.argv = {"gate2"}});
  ASSERT_TRUE(g2.wait_for(gate2_values(1, 1, 1)));
  ASSERT_TRUE(lab::eventually([&] { return lab::sem_ncnt(id, 0) == 1; }));
  // Removing the set ends the lowering with failure; the line repeats.
  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  EXPECT_EQ(g2.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(g2.out(), gate2_values(1, 1, 1) + gate2_values(1, 1, 1)));
}

TEST_F(gate, redirected_output_arrives_when_gate1_ends) {
  auto g = lab::start({.argv = {"gate1"}, .stdout_to = lab::out::file});
  ASSERT_TRUE(lab::eventually([] { return lab::sem_id() >= 0 && lab::sem_zcnt(lab::sem_id(), 0) == 1; }));
  EXPECT_EQ(lab::read_file(path("out")), "");
  lab::run({.argv = {"gate2"}, .stdout_to = lab::out::null});
  EXPECT_EQ(g.wait(), status::exit_code(0));
  auto text = lab::read_file(path("out"));
  EXPECT_TRUE(text == waiting_lines() + gate1_released(0, 3, 4) || text == waiting_lines() + gate1_released(2, 3, 4))
      << lab::show(text);
}

// Sets made by someone else under the key.
TEST_F(gate, a_set_of_five_is_set_and_read_whole) {
  int id = lab::make_sem(5, 0600, lab::user());
  auto g = waiting_gate1();
  EXPECT_EQ(lab::sem_values(id), (std::vector<int>{2, 3, 4, 1, 1}));
  auto r2 = lab::run({.argv = {"gate2"}});
  EXPECT_EQ(r2.st, status::exit_code(0));
  EXPECT_EQ(lab::lines(r2.out).at(0) + "\n", gate2_values(2, 3, 4));
  EXPECT_EQ(g.wait(), status::exit_code(0));
  EXPECT_EQ(lab::sem_id(), -1);
}

TEST_F(gate, a_set_of_one_gives_three_lines_of_zeros) {
  int id = lab::make_sem(1, 0600, lab::user());
  auto r = lab::run({.argv = {"gate1"}}, 2s);
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, expected::gate1_initial(0, 0, 0) + expected::gate1_raised(0, 0, 0) +
                                         gate1_released(0, 0, 0)));
  // Not gate1's to remove: it never obtained it.
  EXPECT_EQ(lab::sem_id(), id);
  EXPECT_EQ(lab::sem_values(id), (std::vector<int>{0}));
}

TEST_F(gate, another_user_cannot_open_the_set) {
  auto other = lab::other_user();
  if (!other)
    GTEST_SKIP() << "no second unprivileged uid: the tests do not run as root";
  auto g = waiting_gate1();
  auto r2 = lab::run({.argv = {"gate2"}, .uid = *other}, 2s);
  EXPECT_EQ(r2.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r2.out, gate2_values(0, 0, 0) + gate2_values(0, 0, 0)));
  EXPECT_EQ(lab::sem_values(lab::sem_id()), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(g.ended());
  // Nor can a second gate1 of that user take it over.
  auto r1 = lab::run({.argv = {"gate1"}, .uid = *other}, 2s);
  EXPECT_EQ(lab::lines(r1.out).size(), 3u);
  EXPECT_EQ(lab::sem_values(lab::sem_id()), (std::vector<int>{2, 3, 4}));
}

// A set of another user (root), open to all: gate1 runs on it as on its own,
// but the kernel refuses its removal. gate1 says so on stderr, the set stays
// with its owner, and the status tells it: 1 instead of 0 at a normal end, a
// caught signal's 128+N as ever.
struct foreign_case {
  const char *name;
  int sig; // 0: gate2 releases gate1
  status st;
};

void PrintTo(const foreign_case &c, std::ostream *os) { *os << c.name; }

class foreign_set : public gate, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(foreign_set, cleanup_that_cannot_remove_it_says_so) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the set of another user is made by root: the tests do not run as root";
  const foreign_case &c = GetParam();
  int id = lab::make_sem(3, 0666, 0);
  auto g = waiting_gate1();
  if (c.sig == 0) {
    EXPECT_EQ(lab::run({.argv = {"gate2"}}).st, status::exit_code(0));
  } else {
    g.signal(c.sig);
  }
  EXPECT_EQ(g.wait(), c.st);
  EXPECT_TRUE(lab::same_bytes(g.err(), expected::error_line("gate1", "semctl", EPERM)));
  EXPECT_EQ(lab::sem_id(), id);
  EXPECT_EQ(lab::sem_stat(id).sem_perm.uid, 0u);
}

INSTANTIATE_TEST_SUITE_P(gate, foreign_set,
                         ::testing::Values(foreign_case{"released_by_gate2", 0, status::exit_code(1)},
                                           foreign_case{"ended_by_sigint", SIGINT, status::exit_code(128 + SIGINT)}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
