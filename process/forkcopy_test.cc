// forkcopy: its refusals, and what the two processes' shared offsets leave in
// the target: every byte once, none more than one place early, and complete
// by the time the shell has the status.

#include <sys/stat.h>
#include <sys/syscall.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

// Whether `dst` can come from `src` through two one-byte loops on shared
// offsets: the same bytes, and for each byte value its k-th occurrence in the
// target stands at most one place before its k-th occurrence in the source
// (matching occurrences in order is the best assignment, so this is exact).
::testing::AssertionResult copied(const std::string &src, const std::string &dst) {
  if (src.size() != dst.size())
    return ::testing::AssertionFailure() << "target has " << dst.size() << " bytes, source " << src.size();
  std::array<std::vector<size_t>, 256> at_src, at_dst;
  for (size_t i = 0; i < src.size(); i++) {
    at_src[static_cast<unsigned char>(src[i])].push_back(i);
    at_dst[static_cast<unsigned char>(dst[i])].push_back(i);
  }
  for (int b = 0; b < 256; b++) {
    if (at_src[b].size() != at_dst[b].size())
      return ::testing::AssertionFailure()
             << "byte " << b << ": " << at_src[b].size() << " in the source, " << at_dst[b].size() << " in the target";
    for (size_t k = 0; k < at_src[b].size(); k++)
      if (at_dst[b][k] + 1 < at_src[b][k])
        return ::testing::AssertionFailure()
               << "byte " << b << " from offset " << at_src[b][k] << " landed at " << at_dst[b][k];
  }
  return ::testing::AssertionSuccess();
}

struct forkcopy : lab::test {
  // Runs forkcopy and checks the silence every path keeps.
  status copy(std::vector<std::string> args) {
    args.insert(args.begin(), "forkcopy");
    auto r = lab::run({.argv = args});
    EXPECT_TRUE(lab::same_bytes(r.out, ""));
    EXPECT_TRUE(lab::same_bytes(r.err, ""));
    return r.st;
  }
  bool exists(const std::string &name) { return access(path(name).c_str(), F_OK) == 0; }
  // A file of the test's own, handed to the user the programs run as.
  void give(const std::string &name, std::string_view bytes, mode_t mode = 0644) {
    lab::write_file(path(name), bytes, mode);
    EXPECT_EQ(chown(path(name).c_str(), lab::user(), lab::user()), 0);
  }
};

// Refusals: status 1, and neither file touched.
struct refusal {
  const char *name;
  std::vector<std::string> args;
  bool target_exists; // a target "dst" holding "keep" is there beforehand
};
void PrintTo(const refusal &c, std::ostream *os) { *os << c.name; }

class refused : public forkcopy, public ::testing::WithParamInterface<refusal> {};

TEST_P(refused, with_status_1_touching_nothing) {
  const auto &c = GetParam();
  lab::write_file(path("src"), "source bytes");
  lab::write_file(path("unreadable"), "secret", 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  if (c.target_exists)
    give("dst", "keep");
  EXPECT_EQ(copy(c.args), status::exit_code(1));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("src")), "source bytes"));
  if (c.target_exists)
    EXPECT_TRUE(lab::same_bytes(lab::read_file(path("dst")), "keep"));
  else
    EXPECT_FALSE(exists("dst"));
}

INSTANTIATE_TEST_SUITE_P(forkcopy, refused,
                         ::testing::Values(refusal{"no_argument", {}, false}, refusal{"one_argument", {"src"}, false},
                                           refusal{"three_arguments", {"src", "dst", "more"}, false},
                                           refusal{"three_arguments_target_kept", {"src", "dst", "more"}, true},
                                           refusal{"missing_source", {"nosuch", "dst"}, false},
                                           refusal{"missing_source_target_kept", {"nosuch", "dst"}, true},
                                           refusal{"unreadable_source", {"unreadable", "dst"}, true},
                                           refusal{"directory_source", {"sub", "dst"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same file under two names: creat would empty it before a byte is read.
class same_file : public forkcopy, public ::testing::WithParamInterface<const char *> {};

TEST_P(same_file, is_refused_and_left_whole) {
  give("f", "precious contents");
  ASSERT_EQ(link(path("f").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink("f", path("soft").c_str()), 0);
  EXPECT_EQ(copy({"f", GetParam()}), status::exit_code(1));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("f")), "precious contents"));
}

INSTANTIATE_TEST_SUITE_P(forkcopy, same_file, ::testing::Values("f", "./f", "hard", "soft"),
                         [](const auto &info) { return std::to_string(info.index); });

TEST_F(forkcopy, unwritable_target) {
  lab::write_file(path("src"), "abc");
  give("readonly", "keep", 0444);
  EXPECT_EQ(copy({"src", "readonly"}), status::exit_code(1));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("readonly")), "keep"));
  EXPECT_EQ(copy({"src", "nodir/dst"}), status::exit_code(1));
}

// A read that fails (a directory) or a write that fails (a full device) is a
// failed copy, not a finished one.
TEST_F(forkcopy, read_and_write_errors_end_with_1) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  lab::write_file(path("src"), "abc");
  EXPECT_EQ(copy({"sub", "dst"}), status::exit_code(1));
  EXPECT_EQ(copy({"src", "/dev/full"}), status::exit_code(1));
}

// The parent's status covers the child's copy too. Source and target are
// named pipes the test holds, so it can stop the parent, feed one byte that
// only the child can take, and have that byte's write fail.
TEST_F(forkcopy, child_failure_fails_the_status) {
  for (const char *f : {"in", "out"}) {
    ASSERT_EQ(mkfifo(path(f).c_str(), 0600), 0);
    ASSERT_EQ(chown(path(f).c_str(), lab::user(), lab::user()), 0);
  }
  // A writer for forkcopy's open of "in", a reader for its creat of "out".
  int in = open(path("in").c_str(), O_RDWR | O_CLOEXEC);
  int out = open(path("out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  auto p = lab::start({.argv = {"forkcopy", "in", "out"}, .ignore = {SIGPIPE}});
  pid_t child = -1;
  ASSERT_TRUE(lab::eventually([&] {
    auto v = lab::children(p.pid);
    return v.size() == 1 && (child = v[0]) > 0;
  }));
  ASSERT_TRUE(lab::wait_in_syscall(p.pid, SYS_read));
  ASSERT_TRUE(lab::wait_in_syscall(child, SYS_read));

  p.signal(SIGSTOP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(p.pid) == 'T'; }));
  close(out); // no reader: the next write fails with EPIPE
  ASSERT_EQ(write(in, "b", 1), 1);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(child) == 'Z'; }));
  close(in); // no writer: the parent's read meets the end
  p.signal(SIGCONT);
  EXPECT_EQ(p.wait(), status::exit_code(1));
}

struct content {
  const char *name;
  std::string source;
  std::optional<std::string> before; // the target's contents beforehand
};
void PrintTo(const content &c, std::ostream *os) { *os << c.name; }

class copies : public forkcopy, public ::testing::WithParamInterface<content> {};

TEST_P(copies, every_byte_once) {
  const auto &c = GetParam();
  lab::write_file(path("src"), c.source);
  if (c.before)
    give("dst", *c.before);
  EXPECT_EQ(copy({"src", "dst"}), status::exit_code(0));
  ASSERT_TRUE(exists("dst"));
  EXPECT_TRUE(copied(c.source, lab::read_file(path("dst"))));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("src")), c.source));
}

INSTANTIATE_TEST_SUITE_P(forkcopy, copies,
                         ::testing::Values(content{"empty", "", std::nullopt},
                                           content{"empty_over_existing", "", "old"},
                                           content{"one_byte", "x", std::nullopt},
                                           content{"longer_target_truncated", "abc\n", std::string(5000, 'z')},
                                           content{"binary", std::string("\0\xff\n\0", 4), std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(forkcopy, new_target_takes_0666_less_umask_existing_keeps_its_mode) {
  lab::write_file(path("src"), "abc");
  auto r = lab::run({.argv = {"forkcopy", "src", "new"}, .umask = 027});
  EXPECT_EQ(r.st, status::exit_code(0));
  struct stat st {};
  ASSERT_EQ(stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  give("old", "longer old text", 0604);
  EXPECT_EQ(copy({"src", "old"}), status::exit_code(0));
  ASSERT_EQ(stat(path("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 3);
}

// 16 KiB, a byte a call, give the two loops time to interleave (some
// milliseconds, time slices on one processor). When the status arrives, the
// target is whole and forkcopy's child is gone: as subreaper the test would
// inherit a child left behind, even one already ended, so a parent that did
// not wait fails every round whatever the size (as does a child with a read
// offset of its own, at twice the size); 64 KiB took three times the processor and
// caught nothing more.
TEST_F(forkcopy, large_source_complete_at_the_status) {
  // A fixed seed: a failure is reproduced with the same bytes.
  std::mt19937 gen(20240611); // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::string src(size_t{16} * 1024, '\0');
  for (auto &b : src)
    b = static_cast<char>(gen());
  lab::write_file(path("src"), src);
  for (int round = 0; round < 3; round++) {
    auto p = lab::start({.argv = {"forkcopy", "src", "dst"}});
    EXPECT_EQ(p.wait(30s), status::exit_code(0));
    EXPECT_EQ(lab::children(getpid()), std::vector<pid_t>{}) << "round " << round;
    EXPECT_TRUE(copied(src, lab::read_file(path("dst")))) << "round " << round;
  }
}

// Into a pipe, which keeps every byte written: the shared offsets make the
// two processes take each byte once between them, so 20,000 bytes arrive as
// 20,000, not twice over as from two processes with files of their own (a
// file target would not tell: the two would write the same bytes at the
// same places). The test holds the only reader and drains it as forkcopy
// writes.
TEST_F(forkcopy, into_a_pipe_each_byte_goes_once) {
  std::mt19937 gen(20240612); // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::string src(20000, '\0');
  for (auto &b : src)
    b = static_cast<char>(gen());
  lab::write_file(path("src"), src);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(chown(path("pipe").c_str(), lab::user(), lab::user()), 0) << strerror(errno);
  int reader = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << strerror(errno);

  auto p = lab::start({.argv = {"forkcopy", "src", "pipe"}});
  std::string got;
  auto drain = [&] {
    char chunk[4096];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
      got.append(chunk, static_cast<size_t>(n));
  };
  // forkcopy waits for its child: once it has ended, nobody writes.
  EXPECT_TRUE(lab::eventually([&] {
    drain();
    return p.ended();
  })) << got.size()
      << " bytes so far";
  drain();
  close(reader);
  EXPECT_EQ(p.wait(), status::exit_code(0));
  EXPECT_TRUE(copied(src, got));
}

} // namespace
