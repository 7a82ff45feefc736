// Hostile input to forkcopy: argument forms, and sources and targets that
// are not ordinary files, cannot be opened, or are one file.

#include <sys/stat.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "hostile.h"

namespace {

using namespace lab;

// The two processes share the offsets, so a byte may land one place early:
// the copy holds the same bytes, not always in the same order.
bool same_bytes_in_some_order(std::string a, std::string b) {
  // Both strings are by-value copies, so sorting leaves the caller's data alone. Equal sorted
  // strings hold every byte value equally often: "ab" and "ba" both become "ab", while a byte lost
  // or written twice changes the length. How far a byte moved is not checked here.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Each row gives, in order, its name, the argv, what to put into the scene first, the expected
// exit status and output, and a check of what is left behind.
std::vector<row> rows() {
  auto source = [](scene &s) { give(s.at("src"), content); };
  auto source_kept = [](scene &s) { file_is(s.at("src"), content); };
  return {
      {"forkcopy_without_arguments", {"forkcopy"}, nullptr, ends(1), prints(""), [](scene &s) { only(s, {}); }},
      {"forkcopy_with_one_argument", {"forkcopy", "src"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_with_three_arguments",
       {"forkcopy", "src", "dst", "more"},
       source,
       ends(1),
       prints(""),
       [](scene &s) {
         // Four argv entries fail the argc test before anything is opened, so "dst" must not
         // appear.
         file_is(s.at("src"), content);
         only(s, {"src"});
       }},
      {"forkcopy_with_empty_names", {"forkcopy", "", ""}, nullptr, ends(1), prints(""), [](scene &s) { only(s, {}); }},
      {"forkcopy_with_an_empty_target", {"forkcopy", "src", ""}, source, ends(1), prints(""), source_kept},
      {"forkcopy_with_a_100k_source_name",
       {"forkcopy", big, "dst"},
       nullptr,
       ends(1),
       prints(""),
       [](scene &s) { only(s, {}); }},
      {"forkcopy_with_a_100k_target_name",
       {"forkcopy", "src", big},
       source,
       ends(1),
       prints(""),
       [](scene &s) {
         // The source opens, but stat and then creat fail on the overlong name, so forkcopy ends
         // before the fork.
         file_is(s.at("src"), content);
         only(s, {"src"});
       }},
      {"forkcopy_with_non_utf8_names",
       {"forkcopy", non_utf8, "\x80\x81"},
       [](scene &s) { give(s.at(non_utf8), content); },
       ends(0),
       prints(""),
       [](scene &s) {
         file_is(s.at(non_utf8), content);
         // The one row that ends with 0, and so the one that compares a finished copy, in any
         // order because two processes wrote it.
         EXPECT_TRUE(same_bytes_in_some_order(lab::read_file(s.at("\x80\x81")), content));
       }},

      // A directory opens for reading: it is refused before creat could
      // make or empty the target.
      {"forkcopy_from_a_directory",
       {"forkcopy", "src", "dst"},
       [](scene &s) { make_dir(s.at("src")); },
       ends(1),
       prints(""),
       [](scene &s) {
         dir_is_intact(s.at("src"));
         only(s, {"src"});
       }},
      {"forkcopy_into_dev_full", {"forkcopy", "src", "/dev/full"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_into_a_directory",
       {"forkcopy", "src", "fifo"},
       [](scene &s) {
         give(s.at("src"), content);
         // "fifo" is a directory here; creat cannot open one for writing and fails.
         make_dir(s.at("fifo"));
       },
       ends(1),
       prints(""),
       [](scene &s) {
         file_is(s.at("src"), content);
         dir_is_intact(s.at("fifo"));
       }},
      {"forkcopy_from_an_unreadable_file",
       {"forkcopy", "src", "dst"},
       [](scene &s) { give(s.at("src"), content, 0); },
       ends(1),
       prints(""),
       [](scene &s) {
         // Opening the source fails before creat is reached, so no "dst" is made.
         file_is(s.at("src"), content, 0);
         only(s, {"src"});
       }},
      {"forkcopy_into_an_unwritable_file",
       {"forkcopy", "src", "dst"},
       [](scene &s) {
         give(s.at("src"), content);
         // Without write permission creat fails before it truncates, so the 100 bytes must
         // survive.
         give(s.at("dst"), data(100, 2), 0444);
       },
       ends(1),
       prints(""),
       [](scene &s) {
         file_is(s.at("src"), content);
         file_is(s.at("dst"), data(100, 2), 0444);
       }},
      {"forkcopy_onto_itself", {"forkcopy", "src", "src"}, source, ends(1), prints(""), source_kept},
      {"forkcopy_onto_itself_through_a_hard_link",
       {"forkcopy", "src", "link"},
       [](scene &s) {
         give(s.at("src"), content);
         // A hard link has the source's device and inode numbers, which forkcopy compares before
         // creat. A failed ASSERT returns from this lambda only.
         ASSERT_EQ(link(s.at("src").c_str(), s.at("link").c_str()), 0) << strerror(errno);
       },
       ends(1),
       prints(""),
       source_kept},
      {"forkcopy_onto_itself_through_a_symlink",
       {"forkcopy", "src", "link"},
       [](scene &s) {
         give(s.at("src"), content);
         // stat follows the link, so the target shows the inode of "src" itself.
         make_link("src", s.at("link"));
       },
       ends(1),
       prints(""),
       source_kept},
      {"forkcopy_from_itself_through_a_symlink",
       {"forkcopy", "link", "src"},
       [](scene &s) {
         give(s.at("src"), content);
         // Here open follows the link, and fstat on the descriptor reports "src".
         make_link("src", s.at("link"));
       },
       ends(1),
       prints(""),
       source_kept},
  };
}

TEST_P(hostile, input) { run(GetParam()); }

// The rows are built when the tests are registered, before any test runs, so they hold functions
// that take the scene later.
INSTANTIATE_TEST_SUITE_P(forkcopy, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
