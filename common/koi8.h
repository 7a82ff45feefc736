// "текст"_koi8: a UTF-8 literal turned into KOI8-R bytes while compiling, so
// the source reads as Russian and the program writes one byte per letter with
// no conversion at run time. A character KOI8-R lacks fails the build.
#pragma once

#include <cstddef>

template <std::size_t N> struct fixed_string {
  char s[N];
  consteval fixed_string(const char (&a)[N]) {
    for (std::size_t i = 0; i < N; i++)
      s[i] = a[i];
  }
};

// Lower-case letters in KOI8-R order from 0xC0; the capitals follow at 0xE0.
inline constexpr char32_t koi8_order[] = U"юабцдефгхийклмнопярстужвьызшэщчъ";

consteval unsigned char koi8_of(char32_t c) {
  if (c < 0x80)
    return static_cast<unsigned char>(c);
  if (c == U'ё')
    return 0xA3;
  if (c == U'Ё')
    return 0xB3;
  bool upper = c >= U'А' && c <= U'Я';
  char32_t lower = upper ? c + 0x20 : c;
  for (unsigned i = 0; i < 32; i++)
    if (koi8_order[i] == lower)
      return static_cast<unsigned char>((upper ? 0xE0 : 0xC0) + i);
  throw "character has no KOI8-R byte";
}

template <std::size_t N> struct koi8_text { char s[N]{}; };

template <fixed_string S> consteval auto to_koi8() {
  koi8_text<sizeof S.s> out;
  std::size_t o = 0;
  for (std::size_t i = 0; S.s[i] != '\0';) {
    auto b = static_cast<unsigned char>(S.s[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(S.s[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      throw "only ASCII and Cyrillic letters have KOI8-R bytes";
    }
    out.s[o++] = static_cast<char>(koi8_of(c));
  }
  return out;
}

template <fixed_string S> inline constexpr auto koi8_v = to_koi8<S>();

template <fixed_string S> consteval const char *operator""_koi8() { return koi8_v<S>.s; }
