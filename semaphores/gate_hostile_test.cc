// Hostile input to gate1 and gate2: every argument form, and semaphore sets
// under the key of other sizes and owners than gate1 makes.

#include <sys/sem.h>
#include <sys/syscall.h>

#include <errno.h>
#include <string.h>

#include "hostile.h"

namespace {

using namespace lab;

std::string gate1_lines(int a0, int a1, int a2, int b0, int b1, int b2) {
  return expected::gate1_initial(a0, a1, a2) + expected::gate1_raised(b0, b1, b2);
}
// What gate1 prints for a set it cannot use: every call fails, every value reads 0.
std::string gate1_zeros() { return gate1_lines(0, 0, 0, 0, 0, 0) + expected::gate1_released(0, 0, 0); }
std::string gate2_lines(int a0, int a1, int a2, int b0, int b1, int b2) {
  return expected::gate2_values(a0, a1, a2) + expected::gate2_values(b0, b1, b2);
}

void set_values(int id, const std::vector<int> &v) {
  std::vector<unsigned short> raw(v.begin(), v.end());
  union semun arg;
  arg.array = raw.data();
  ASSERT_EQ(semctl(id, 0, SETALL, arg), 0) << strerror(errno);
}

// Semaphore sets under the key, of other sizes and owners.
std::vector<row> rows() {
  auto set_of = [](int n, const std::vector<int> &v, int mode = 0600, bool foreign = false) {
    return [n, v, mode, foreign](scene &s) {
      s.id = lab::make_sem(n, mode, foreign ? other() : lab::user());
      set_values(s.id, v);
    };
  };
  // Still there, with the owner and mode it had, holding `v`.
  auto set_is = [](const std::vector<int> &v, int mode = 0600, bool foreign = false) {
    return [v, mode, foreign](scene &s) {
      ASSERT_EQ(lab::sem_id(), s.id);
      auto ds = lab::sem_stat(s.id);
      EXPECT_EQ(ds.sem_perm.uid, foreign ? other() : lab::user());
      EXPECT_EQ(ds.sem_perm.mode & 0777, static_cast<unsigned>(mode));
      EXPECT_EQ(lab::sem_values(s.id), v);
    };
  };
  std::vector<int> ones250(250, 1);
  std::vector<row> rows = {
      {"gate1_ignores_every_argument_form", with("gate1", junk), nullptr, sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)), nullptr},
      {"gate2_ignores_every_argument_form", with("gate2", junk), nullptr, ends(0),
       prints(gate2_lines(0, 0, 0, 0, 0, 0)), [](scene &) { EXPECT_EQ(lab::sem_id(), -1); }},
      // Fewer than three: semget fails, every call after it too.
      {"gate1_with_a_set_of_1", {"gate1"}, set_of(1, {7}), ends(0), prints(gate1_zeros()), set_is({7})},
      {"gate2_with_a_set_of_1", {"gate2"}, set_of(1, {7}), ends(0), prints(gate2_lines(0, 0, 0, 0, 0, 0)), set_is({7})},
      // More: gate1 sets every one to 1; killed in its wait, the kernel
      // undoes its raise.
      {"gate1_with_a_set_of_5",
       {"gate1"},
       set_of(5, {9, 8, 7, 6, 5}),
       sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)),
       set_is({1, 1, 1, 1, 1})},
      {"gate1_with_a_set_of_250",
       {"gate1"},
       set_of(250, counting(250, 9)),
       sleeps_in(SYS_semtimedop),
       prints(gate1_lines(1, 1, 1, 2, 3, 4)),
       set_is(ones250)},
      {"gate2_with_a_set_of_5_at_zero",
       {"gate2"},
       set_of(5, {0, 5, 6, 7, 8}),
       sleeps_in(SYS_semtimedop),
       prints(expected::gate2_values(0, 5, 6)),
       set_is({0, 5, 6, 7, 8})},
      // Lowered and given back: the other 249 stay as they were.
      {"gate2_with_a_set_of_250",
       {"gate2"},
       set_of(250, counting(250, 2)),
       ends(0),
       prints(gate2_lines(2, 3, 4, 0, 3, 4)),
       set_is(counting(250, 2))},
  };
  for (int mode : {0600, 0666, 0777}) {
    if (mode == 0600) {
      rows.push_back({"gate1_with_another_users_set_0600",
                      {"gate1"},
                      set_of(3, {5, 6, 7}, mode, true),
                      ends(0),
                      prints(gate1_zeros()),
                      set_is({5, 6, 7}, mode, true),
                      true});
      rows.push_back({"gate2_with_another_users_set_0600",
                      {"gate2"},
                      set_of(3, {5, 6, 7}, mode, true),
                      ends(0),
                      prints(gate2_lines(0, 0, 0, 0, 0, 0)),
                      set_is({5, 6, 7}, mode, true),
                      true});
    } else {
      // Granted to all: used as gate1's own, though it cannot remove it.
      rows.push_back({"gate1_with_another_users_set_" + octal(mode),
                      {"gate1"},
                      set_of(3, {5, 6, 7}, mode, true),
                      sleeps_in(SYS_semtimedop),
                      prints(gate1_lines(1, 1, 1, 2, 3, 4)),
                      set_is({1, 1, 1}, mode, true),
                      true});
      rows.push_back({"gate2_with_another_users_set_" + octal(mode),
                      {"gate2"},
                      set_of(3, {2, 3, 4}, mode, true),
                      ends(0),
                      prints(gate2_lines(2, 3, 4, 0, 3, 4)),
                      set_is({2, 3, 4}, mode, true),
                      true});
    }
  }
  return rows;
}

TEST_P(hostile, input) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(gate, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
