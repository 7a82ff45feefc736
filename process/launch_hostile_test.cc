// Hostile input to runpair and master: every argument form; the workers
// are the build's own.

#include "hostile.h"

namespace {

using namespace lab;

// runpair starts the workers from its directory, where the test puts them.
std::vector<row> rows() {
  const std::function<void(scene &)> workers = nullptr;
  const std::string usage = expected::usage("runpair");
  return {
      {"master_ignores_every_argument_form", with("master", junk), nullptr, ends(0), prints(""),
       [](scene &s) { only(s, {}); }},
      {"runpair_without_arguments", {"runpair"}, workers, ends(2), complains(usage), nullptr},
      {"runpair_with_three_arguments", {"runpair", "1", "a", "1"}, workers, ends(2), complains(usage), nullptr},
      {"runpair_with_empty_arguments", {"runpair", "", "", "", ""}, workers, ends(0), prints(""), nullptr},
      {"runpair_with_more_arguments", with("runpair", {"0", "a", "0", "b", "c", big}), workers, ends(0), prints(""),
       nullptr},
      // The second worker ends at once, and runpair with it; the first goes
      // on printing into the same terminal.
      {"runpair_with_huge_counts",
       {"runpair", "99999999999999999999", "a", "-99999999999999999999", "b"},
       workers,
       ends(0),
       prints(expected::repeat_line("repeat1", "a")),
       nullptr},
      {"runpair_with_a_100k_text",
       {"runpair", "1", big, "0", ""},
       workers,
       ends(0),
       prints(expected::repeat_line("repeat1", big)),
       nullptr},
      {"runpair_with_non_utf8_texts",
       {"runpair", "0", "", "1", non_utf8},
       workers,
       ends(0),
       prints(expected::repeat_line("repeat2", non_utf8)),
       nullptr},
  };
}

TEST_P(hostile, input) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(launch, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
