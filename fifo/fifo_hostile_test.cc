// Hostile input to fifomake, fifowrite1 and fifowrite2: every argument form,
// and a "fifo" that is no named pipe, or one that cannot or will not be
// opened.

#include <sys/stat.h>
#include <sys/syscall.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "hostile.h"

namespace {

using namespace lab;

// Builds a table of runs and hands it to the shared hostile fixture as one parameterized test. A
// row carries a test name, a command line, a step that puts something under the name "fifo" (or
// nullptr for none), the expected ending, the expected output and a check of what is left. Step
// and check work on the same scene, so the check can look at the descriptors and entries the step
// made. The writers ignore a failed open and failed writes, which is why nearly all rows end with
// 0 and fifowrite2 still prints its nine lines.
std::string nine_empty_lines() { return expected::fifowrite2_output(); }

std::vector<row> rows() {
  auto dir = [](scene &s) { make_dir(s.at("fifo")); };
  auto dir_kept = [](scene &s) {
    dir_is_intact(s.at("fifo"));
    only(s, {"fifo"});
  };
  // The target is relative, so it resolves beside the link. An ordinary file opens for writing at
  // once, so only the writers' S_ISFIFO test keeps the content from being overwritten.
  auto to_file = [](scene &s) {
    give(s.at("data"), content);
    make_link("data", s.at("fifo"));
  };
  auto file_kept = [](scene &s) {
    file_is(s.at("data"), content);
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
    only(s, {"data", "fifo"});
  };
  // The writers open without O_CREAT and mknod does not follow a final link, so a file called
  // "missing" must not appear; the check's list of entries would show it.
  auto dangling = [](scene &s) { make_link("missing", s.at("fifo")); };
  auto dangling_kept = [](scene &s) {
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
    only(s, {"fifo"});
  };
  auto to_null = [](scene &s) { make_link("/dev/null", s.at("fifo")); };
  auto null_kept = [](scene &s) {
    EXPECT_EQ(std::filesystem::read_symlink(s.at("fifo")), "/dev/null");
    only(s, {"fifo"});
  };
  // A terminal shows what is written to it: the test holds the other side.
  auto to_tty = [](scene &s) {
    ASSERT_EQ(openpty(&s.tty, &s.slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    char name[64] = {};
    ASSERT_EQ(ttyname_r(s.slave, name, sizeof name), 0);
    // The programs' user must be able to open the terminal, or the open would fail and the row
    // would not reach the writers' test of the file type.
    ASSERT_EQ(chown(name, lab::user(), lab::user()), 0) << strerror(errno);
    ASSERT_EQ(chmod(name, 0666), 0) << strerror(errno);
    // Without O_NONBLOCK the read in tty_kept would wait for ever when nothing was written, which
    // is the result hoped for. A single stray record would make it return a positive count instead
    // of -1.
    fcntl(s.tty, F_SETFL, O_NONBLOCK);
    make_link(name, s.at("fifo"));
  };
  auto tty_kept = [](scene &s) {
    char buf[64];
    EXPECT_EQ(read(s.tty, buf, sizeof buf), -1) << "written to the terminal";
    EXPECT_EQ(type_of(s.at("fifo")), S_IFLNK);
  };
  auto file = [](scene &s) { give(s.at("fifo"), content); };
  auto plain_kept = [](scene &s) { file_is(s.at("fifo"), content); };
  // With 0644 the open is allowed and sleeps for want of a reader. fifowrite2 prints only after
  // that open, so its output is still empty there.
  auto pipe = [](scene &s) { make_fifo(s.at("fifo"), 0644); };
  // Mode 0 refuses the open, so the writer ends instead of sleeping.
  auto closed_pipe = [](scene &s) { make_fifo(s.at("fifo"), 0); };
  auto pipe_kept = [](scene &s) {
    EXPECT_EQ(type_of(s.at("fifo")), S_IFIFO);
    only(s, {"fifo"});
  };
  return {
      {"fifomake_ignores_every_argument_form", with("fifomake", junk), nullptr, ends(0), prints(""),
       [](scene &s) {
         EXPECT_EQ(type_of(s.at("fifo")), S_IFIFO);
         // fifomake asks for 0777; a umask of 022 leaves 0755.
         EXPECT_EQ(bits_of(s.at("fifo")), 0755u);
       }},
      {"fifowrite1_ignores_every_argument_form", with("fifowrite1", junk), nullptr, ends(0), prints(""),
       [](scene &s) { only(s, {}); }},
      {"fifowrite2_ignores_every_argument_form", with("fifowrite2", junk), nullptr, ends(0), prints(nine_empty_lines()),
       [](scene &s) { only(s, {}); }},
      {"fifomake_with_fifo_a_directory", {"fifomake"}, dir, ends(0), prints(""), dir_kept},
      {"fifowrite1_with_fifo_a_directory", {"fifowrite1"}, dir, ends(0), prints(""), dir_kept},
      {"fifowrite2_with_fifo_a_directory", {"fifowrite2"}, dir, ends(0), prints(nine_empty_lines()), dir_kept},
      {"fifomake_with_fifo_a_symlink_to_a_file", {"fifomake"}, to_file, ends(0), prints(""), file_kept},
      {"fifowrite1_with_fifo_a_symlink_to_a_file", {"fifowrite1"}, to_file, ends(0), prints(""), file_kept},
      {"fifowrite2_with_fifo_a_symlink_to_a_file",
       {"fifowrite2"},
       to_file,
       ends(0),
       prints(nine_empty_lines()),
       file_kept},
      {"fifomake_with_fifo_a_dangling_symlink", {"fifomake"}, dangling, ends(0), prints(""), dangling_kept},
      {"fifowrite1_with_fifo_a_dangling_symlink", {"fifowrite1"}, dangling, ends(0), prints(""), dangling_kept},
      {"fifowrite1_with_fifo_a_symlink_to_dev_null", {"fifowrite1"}, to_null, ends(0), prints(""), null_kept},
      {"fifowrite2_with_fifo_a_symlink_to_dev_null",
       {"fifowrite2"},
       to_null,
       ends(0),
       prints(nine_empty_lines()),
       null_kept},
      {"fifowrite1_with_fifo_a_symlink_to_a_terminal", {"fifowrite1"}, to_tty, ends(0), prints(""), tty_kept},
      {"fifowrite2_with_fifo_a_symlink_to_a_terminal",
       {"fifowrite2"},
       to_tty,
       ends(0),
       prints(nine_empty_lines()),
       tty_kept},
      {"fifowrite1_with_fifo_an_ordinary_file", {"fifowrite1"}, file, ends(0), prints(""), plain_kept},
      {"fifowrite1_with_a_pipe_it_may_not_open", {"fifowrite1"}, closed_pipe, ends(0), prints(""), pipe_kept},
      {"fifowrite1_with_a_pipe_and_no_reader", {"fifowrite1"}, pipe, sleeps_in(SYS_openat), prints(""), pipe_kept},
      {"fifowrite2_with_a_pipe_and_no_reader", {"fifowrite2"}, pipe, sleeps_in(SYS_openat), prints(""), pipe_kept},
  };
}

TEST_P(hostile, input) { run(GetParam()); }

// rows() is called while tests are registered, before one runs, so it may only build the table;
// work on a scene belongs inside the lambdas.
INSTANTIATE_TEST_SUITE_P(fifo, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
