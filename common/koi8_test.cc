// The compile-time KOI8-R conversion against iconv's table, letter by letter.

#include <string>

#include "harness.h"
#include "koi8.h"

namespace {

struct alphabet {
  const char *utf8;
  const char *converted;
};

#define LETTERS(s)                                                                                                     \
  { s, s##_koi8 }

const alphabet cases[] = {
    LETTERS("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"),
    LETTERS("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"),
    LETTERS("ASCII stays: %d  %x\t\n"),
    LETTERS("sem:Начальные значения семафоров %d  %d  %d\n"),
};

TEST(koi8, every_letter_matches_iconv) {
  for (const auto &c : cases)
    EXPECT_TRUE(lab::same_bytes(c.converted, lab::koi8(c.utf8))) << c.utf8;
}

TEST(koi8, one_byte_per_letter) { EXPECT_EQ(std::string("ЁёЯя"_koi8), std::string("\xb3\xa3\xf1\xd1")); }

} // namespace
