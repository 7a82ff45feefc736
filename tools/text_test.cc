// The runner's printf into a string: a text longer than any fixed buffer
// comes whole.

#include <string>

#include <gtest/gtest.h>

#include "text.h"

namespace {

TEST(format, a_long_text_comes_whole) {
  std::string line(5000, 'x');
  EXPECT_EQ(format("%s|%d", line.c_str(), 42), line + "|42");
}

} // namespace
