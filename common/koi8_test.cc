// The KOI8-R conversions against iconv's table: the compile-time one the
// programs print with, letter by letter, and the run-time one the
// expectations are built with, byte by byte.

#include <iconv.h>

#include <stdexcept>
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

// Each of KOI8-R's 128 upper bytes, as iconv reads it, converts back to
// that byte; and what KOI8-R lacks, or what is no UTF-8, is refused.
TEST(koi8, expectations_convert_every_byte_as_iconv_does) {
  iconv_t cd = iconv_open("UTF-8", "KOI8-R");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0x80; b <= 0xFF; b++) {
    char in[1] = {static_cast<char>(b)}, out[8];
    char *ip = in, *op = out;
    size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1)) << b;
    std::string utf8(out, op);
    EXPECT_TRUE(lab::same_bytes(lab::koi8(utf8), std::string(1, in[0]))) << "byte " << b << ", from " << utf8;
  }
  iconv_close(cd);
  for (const char *refused : {"\xe2\x82\xac", "\xd0", "\xc0\xaf", "\xed\xa0\x80", "\xff"})
    EXPECT_THROW(lab::koi8(refused), std::runtime_error) << refused;
}

TEST(koi8, one_byte_per_letter) { EXPECT_EQ(std::string("ЁёЯя"_koi8), std::string("\xb3\xa3\xf1\xd1")); }

} // namespace
