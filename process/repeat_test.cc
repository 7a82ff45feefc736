// repeat1 and repeat2, the two workers: how the count is read, the lines and
// their 3-second cadence, buffering when redirected, and missing arguments.

#include <sys/syscall.h>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

std::string times(int n, const std::string &line) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += line;
  return s;
}

struct repeat : lab::test {};

// A count as atoi reads it, with the run taking 3 s per line, the pause
// after the last line included. One line is the most any case needs: a wrong
// reading of any count here gives none, or more than one, which the bounds on
// the time tell from one. A count of 2 gives its second line 3 s after the
// first (contract, below); a count past the int range keeps printing (huge).
struct count_case {
  const char *name;
  std::string count;
  int lines;
};
void PrintTo(const count_case &c, std::ostream *os) { *os << c.name; }

class counted : public repeat, public ::testing::WithParamInterface<count_case> {};

TEST_P(counted, prints_that_many_lines_3s_each) {
  const auto &c = GetParam();
  auto t0 = clk::now();
  auto p = lab::start({.argv = {"repeat1", c.count, "line"}});
  EXPECT_EQ(p.wait(std::chrono::seconds(3 * c.lines + 5)), status::exit_code(0));
  double took = since(t0);
  EXPECT_TRUE(lab::same_bytes(p.out(), times(c.lines, expected::repeat_line("repeat1", "line"))));
  EXPECT_TRUE(lab::same_bytes(p.err(), ""));
  EXPECT_GE(took, 3 * c.lines - 0.5);
  EXPECT_LT(took, 3 * c.lines + 2.5);
}

INSTANTIATE_TEST_SUITE_P(repeat1, counted,
                         ::testing::Values(count_case{"one", "1", 1}, count_case{"zero", "0", 0},
                                           count_case{"negative", "-2", 0}, count_case{"letters", "abc", 0},
                                           count_case{"digits_then_letters", "1x", 1},
                                           count_case{"blanks_and_sign", " \t+1", 1},
                                           count_case{"sign_after_blank_digit", "1 2", 1},
                                           count_case{"huge_negative", "-99999999999999999999", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Beyond the int range the count is clamped, not wrapped: still going after
// two lines (a wrap to -1 prints nothing, a cut to 32 bits gives 1). The
// test ends it there.
class huge : public repeat, public ::testing::WithParamInterface<const char *> {};

TEST_P(huge, count_keeps_printing) {
  auto p = lab::start({.argv = {"repeat1", GetParam(), "on"}});
  ASSERT_TRUE(p.wait_lines(2, 8s)) << lab::show(p.out());
  EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_clock_nanosleep));
  EXPECT_FALSE(p.ended());
  EXPECT_TRUE(lab::same_bytes(p.out(), times(2, expected::repeat_line("repeat1", "on"))));
  p.kill_group();
}

INSTANTIATE_TEST_SUITE_P(repeat1, huge, ::testing::Values("99999999999999999999", "4294967297"),
                         [](const auto &info) { return info.index == 0 ? "past_long" : "past_32_bits"; });

// The text is an argument of "%s\n", never a format. Each case has a count
// of 1: once its line is out and it sleeps in the pause after it, nothing
// more comes but its end (counted, above), and the test ends it there.
struct text_case {
  const char *name;
  std::vector<std::string> args;
  std::string out;
};
void PrintTo(const text_case &c, std::ostream *os) { *os << c.name; }

class text : public repeat, public ::testing::WithParamInterface<text_case> {};

TEST_P(text, printed_unchanged) {
  auto args = GetParam().args;
  args.insert(args.begin(), "repeat1");
  auto p = lab::start({.argv = args});
  ASSERT_TRUE(p.wait_lines(1, 5s)) << lab::show(p.out());
  EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_clock_nanosleep));
  EXPECT_FALSE(p.ended());
  EXPECT_TRUE(lab::same_bytes(p.out(), GetParam().out));
  p.kill_group();
}

INSTANTIATE_TEST_SUITE_P(
    repeat1, text,
    ::testing::Values(text_case{"empty", {"1", ""}, "\n"}, text_case{"spaces", {"1", " a b  c "}, " a b  c \n"},
                      text_case{"per_cent", {"1", "%s%n%d%"}, "%s%n%d%\n"},
                      /* "Привет" in KOI8-R */
                      text_case{"koi8_bytes", {"1", "\xf0\xd2\xc9\xd7\xc5\xd4"}, "\xf0\xd2\xc9\xd7\xc5\xd4\n"},
                      text_case{"extra_arguments", {"1", "x", "%n", "more"}, "x\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Both workers keep the one contract; repeat2 marks its lines.
struct worker {
  const char *program;
};
void PrintTo(const worker &w, std::ostream *os) { *os << w.program; }

class contract : public repeat, public ::testing::WithParamInterface<worker> {};

// The lines' pace: the second line 3 s after the first. The case is not
// about the end: the test ends the worker once its second line is out.
TEST_P(contract, first_line_at_once_then_every_3s) {
  std::string line = expected::repeat_line(GetParam().program, "tick");
  auto t0 = clk::now();
  auto p = lab::start({.argv = {GetParam().program, "2", "tick"}});
  ASSERT_TRUE(p.wait_lines(1, 2s));
  double first = since(t0);
  EXPECT_LT(first, 1.5);
  EXPECT_TRUE(lab::same_bytes(p.out(), line));
  ASSERT_TRUE(p.wait_lines(2, 6s));
  double second = since(t0);
  EXPECT_GT(second - first, 2.5);
  EXPECT_LT(second - first, 4.5);
  EXPECT_TRUE(lab::same_bytes(p.out(), line + line));
  p.kill_group();
}

// The pause follows the last line too: a count of 1 ends 3 s after its line.
TEST_P(contract, ends_3s_after_the_last_line) {
  std::string line = expected::repeat_line(GetParam().program, "tick");
  auto t0 = clk::now();
  auto p = lab::start({.argv = {GetParam().program, "1", "tick"}});
  ASSERT_TRUE(p.wait_lines(1, 2s));
  double last = since(t0);
  EXPECT_LT(last, 1.5);
  EXPECT_EQ(p.wait(6s), status::exit_code(0));
  EXPECT_GT(since(t0) - last, 2.5);
  EXPECT_LT(since(t0) - last, 4.5);
  EXPECT_TRUE(lab::same_bytes(p.out(), line));
}

// Into a file stdout is block buffered: nothing during the pause, all at
// the end.
TEST_P(contract, redirected_output_arrives_at_the_end) {
  std::string line = expected::repeat_line(GetParam().program, "tock");
  auto p = lab::start({.argv = {GetParam().program, "1", "tock"}, .stdout_to = lab::out::file});
  ASSERT_TRUE(lab::wait_in_syscall(p.pid, SYS_clock_nanosleep));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("out")), ""));
  EXPECT_EQ(p.wait(8s), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(lab::read_file(path("out")), line));
}

TEST_P(contract, missing_arguments_give_usage) {
  std::string usage = expected::usage(GetParam().program);
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"3"}}) {
    args.insert(args.begin(), GetParam().program);
    auto r = lab::run({.argv = args});
    EXPECT_EQ(r.st, status::exit_code(2)) << args.size();
    EXPECT_TRUE(lab::same_bytes(r.out, ""));
    EXPECT_TRUE(lab::same_bytes(r.err, usage));
  }
}

TEST_P(contract, no_count_no_lines) {
  auto r = lab::run({.argv = {GetParam().program, "none", "x"}}, 2s);
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
}

INSTANTIATE_TEST_SUITE_P(workers, contract, ::testing::Values(worker{"repeat1"}, worker{"repeat2"}),
                         [](const auto &info) { return std::string(info.param.program); });

} // namespace
