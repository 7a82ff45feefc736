// sigself: it survives the SIGINT it sends to its own process group, and the
// other members meet the signal as they have set it up.

#include <sys/syscall.h>

#include <signal.h>

#include "harness.h"

namespace {

using lab::status;

struct sigself : lab::test {};

TEST_F(sigself, alone_ends_normally_and_silently) {
  auto r = lab::run({.argv = {"sigself", "ignored"}});
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
  EXPECT_TRUE(lab::same_bytes(r.err, ""));
}

// A group of three, as a pipeline makes one: a sleeper with SIGINT's default
// action, one that ignores it, and sigself.
TEST_F(sigself, reaches_every_member_of_its_group) {
  auto dflt = lab::start({.argv = {"/bin/sleep", "100"}});
  auto deaf = lab::start({.argv = {"/bin/sleep", "100"}, .ignore = {SIGINT}, .pgid = dflt.pid});
  // Both past exec, their dispositions set.
  ASSERT_TRUE(lab::wait_in_syscall(dflt.pid, SYS_clock_nanosleep));
  ASSERT_TRUE(lab::wait_in_syscall(deaf.pid, SYS_clock_nanosleep));

  auto s = lab::start({.argv = {"sigself"}, .pgid = dflt.pid});
  EXPECT_EQ(s.wait(), status::exit_code(0));
  EXPECT_EQ(dflt.wait(), status::killed_by(SIGINT));
  EXPECT_FALSE(deaf.ended());
  EXPECT_TRUE(lab::wait_in_syscall(deaf.pid, SYS_clock_nanosleep));
}

} // namespace
