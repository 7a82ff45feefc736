// gate1 and gate2: the rendezvous on semaphore 0, the lines they print, and
// what every kind of signal leaves of the set.

#include <sys/sem.h>
#include <sys/syscall.h>

#include <signal.h>

#include "harness.h"

namespace {

using lab::status;

std::string line(const char *prefix, int a, int b, int c) {
  return lab::koi8(prefix) + std::to_string(a) + "  " + std::to_string(b) + "  " + std::to_string(c) + "\n";
}
std::string line1() { return line("sem:Начальные значения семафоров ", 1, 1, 1); }
std::string line2() { return line("sem: Значения семафоров ", 2, 3, 4); }
std::string gate1_line(int a, int b, int c) { return line("gate1: Значения семафоров ", a, b, c); }
std::string gate2_line(int a, int b, int c) { return line("gate2: Значения семафоров ", a, b, c); }

struct gate : lab::test {
  // gate1 asleep in its wait for zero, its two lines printed.
  lab::proc waiting_gate1() {
    auto g = lab::start({.argv = {"gate1"}});
    EXPECT_TRUE(g.wait_for(line1() + line2())) << lab::show(g.out());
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
  bool second_read = r2.out == gate2_line(2, 3, 4) + gate2_line(0, 3, 4);
  bool removed_first = r2.out == gate2_line(2, 3, 4) + gate2_line(2, 3, 4);
  EXPECT_TRUE(second_read || removed_first) << lab::show(r2.out);
  EXPECT_EQ(g1.wait(), status::exit_code(0));
  bool before = g1.out() == line1() + line2() + gate1_line(0, 3, 4);
  bool after = g1.out() == line1() + line2() + gate1_line(2, 3, 4);
  EXPECT_TRUE(before || after) << lab::show(g1.out());
  EXPECT_EQ(lab::sem_id(), -1);
}

TEST_F(gate, gate1_alone_prints_two_lines_and_waits) {
  auto g = waiting_gate1();
  EXPECT_TRUE(lab::same_bytes(line1() + line2(), g.out()));
  EXPECT_FALSE(g.ended());
  EXPECT_EQ(lab::sem_values(lab::sem_id()), (std::vector<int>{2, 3, 4}));
}

} // namespace
