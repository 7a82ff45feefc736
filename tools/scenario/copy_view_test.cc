// forkcopy's view alone, given a source and a target as forkcopy's two
// processes can leave them: which bytes it calls late, how many it tells in
// words, and the count it gives of the rest.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy_view.h"

namespace {

// The source's byte at `from`, held between its read and its write while
// the other process copied the bytes up to `to`.
std::string held(std::string s, size_t from, size_t to) {
  char c = s[from];
  s.erase(from, 1);
  s.insert(to, 1, c);
  return s;
}

std::string source() {
  std::string s;
  while (s.size() < 400)
    s += "abcdefghijklmnopqrstuvwxyz0123456789\n";
  return s.substr(0, 400);
}

long notes_like(const std::vector<copy_line> &lines, const std::string &pattern) {
  long n = 0;
  for (const copy_line &l : lines)
    n += !l.figure && std::regex_match(l.text, std::regex(pattern));
  return n;
}

struct copy_case {
  const char *name;
  std::vector<std::pair<size_t, size_t>> holds; // applied in order
  long late, told, more;
};

void PrintTo(const copy_case &c, std::ostream *os) { *os << c.name; }

class copy_view : public ::testing::TestWithParam<copy_case> {};

TEST_P(copy_view, tells_the_first_two_late_bytes_and_counts_the_rest) {
  const copy_case &c = GetParam();
  std::string target = source();
  for (auto [from, to] : c.holds)
    target = held(target, from, to);
  auto lines = copy_lines(source(), target);
  std::string all;
  for (const copy_line &l : lines)
    all += (l.figure ? "  | " : "") + l.text + "\n";
  SCOPED_TRACE(all);
  if (c.late == 0) {
    EXPECT_EQ(notes_like(lines, "the target is an exact copy: .*"), 1);
    EXPECT_EQ(lines.size(), 1U);
    return;
  }
  EXPECT_EQ(notes_like(lines, std::to_string(c.late) + " of 400 bytes landed late: .*"), 1);
  EXPECT_EQ(notes_like(lines, "byte [0-9]+ \\(.*\\) was held: it landed at byte [0-9]+, [0-9]+ places? late"), c.told);
  std::smatch m;
  long more = 0;
  for (const copy_line &l : lines)
    if (std::regex_search(l.text, m, std::regex("; ([0-9]+) more landed late")))
      more = std::stol(m[1].str());
  EXPECT_EQ(more, c.more);
}

INSTANTIATE_TEST_SUITE_P(
    copy_view, copy_view,
    ::testing::Values(copy_case{"exact", {}, 0, 0, 0}, copy_case{"one_held", {{100, 103}}, 1, 1, 0},
                      copy_case{"two_held_far_apart", {{20, 21}, {300, 302}}, 2, 2, 0},
                      // The second's place lies in the window drawn for the
                      // first: it is told in words all the same.
                      copy_case{"two_held_side_by_side", {{50, 51}, {53, 54}}, 2, 2, 0},
                      copy_case{"three_held", {{50, 51}, {53, 54}, {200, 205}}, 3, 2, 1},
                      copy_case{
                          "five_held_far_apart", {{10, 11}, {90, 91}, {170, 171}, {250, 251}, {330, 331}}, 5, 2, 3}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
