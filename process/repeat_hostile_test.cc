// Hostile input to repeat1 and repeat2: counts and texts of every form.

#include <sys/syscall.h>

#include "hostile.h"

namespace {

using namespace lab;

// The rows with an empty or a huge negative count end without a sleep because no pass runs: ""
// reads as 0, and -99999999999999999999 saturates in strtol and is clamped to INT_MIN, so pass 1
// is already beyond it. A row with a count of 1 takes about 3 seconds, since the worker sleeps
// after its last line too.
std::vector<row> rows() {
  // The usage rows fall under argc < 3: a program name and a count make 2. The huge-count rows
  // cannot wait for an end, so they look for the sleep that follows a printed line.
  return {
      {"repeat1_without_arguments", {"repeat1"}, nullptr, ends(2), complains(expected::usage("repeat1")), nullptr},
      {"repeat1_with_a_count_only", {"repeat1", "3"}, nullptr, ends(2), complains(expected::usage("repeat1")), nullptr},
      {"repeat1_with_an_empty_count", {"repeat1", "", "x"}, nullptr, ends(0), prints(""), nullptr},
      {"repeat1_with_a_non_utf8_count", {"repeat1", non_utf8, "x"}, nullptr, ends(0), prints(""), nullptr},
      {"repeat1_with_a_huge_negative_count",
       {"repeat1", "-99999999999999999999", "x"},
       nullptr,
       ends(0),
       prints(""),
       nullptr},
      // Clamped to the largest int: it prints and sleeps, as with any count.
      {"repeat1_with_a_huge_count",
       {"repeat1", "99999999999999999999", "x"},
       nullptr,
       sleeps_in(SYS_clock_nanosleep),
       prints(expected::repeat_line("repeat1", "x")),
       nullptr},
      {"repeat1_with_an_empty_text",
       {"repeat1", "1", ""},
       nullptr,
       ends(0),
       prints(expected::repeat_line("repeat1", "")),
       nullptr},
      {"repeat1_with_a_non_utf8_text",
       {"repeat1", "1", non_utf8},
       nullptr,
       ends(0),
       prints(expected::repeat_line("repeat1", non_utf8)),
       nullptr},
      {"repeat1_with_a_100k_text",
       {"repeat1", "1", big},
       nullptr,
       ends(0),
       prints(expected::repeat_line("repeat1", big)),
       nullptr},
      {"repeat1_with_more_arguments", with("repeat1", {"1", "x", "y", "", big}), nullptr, ends(0),
       prints(expected::repeat_line("repeat1", "x")), nullptr},
      {"repeat2_without_arguments", {"repeat2"}, nullptr, ends(2), complains(expected::usage("repeat2")), nullptr},
      {"repeat2_with_a_huge_count",
       {"repeat2", "99999999999999999999", "x"},
       nullptr,
       sleeps_in(SYS_clock_nanosleep),
       prints(expected::repeat_line("repeat2", "x")),
       nullptr},
      {"repeat2_with_a_100k_text",
       {"repeat2", "1", big},
       nullptr,
       ends(0),
       prints(expected::repeat_line("repeat2", big)),
       nullptr},
  };
}

// One body serves all the rows, so a new case needs only a new row.
TEST_P(hostile, input) { run(GetParam()); }

// ValuesIn copies the rows, so the vector that rows() returns may go at once. GoogleTest needs the
// names from row_name to be unique.
INSTANTIATE_TEST_SUITE_P(repeat, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
