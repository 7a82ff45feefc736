// Small helpers the runner's modules share: printf into a string, the
// prefix and suffix tests the verdicts use, and text measured, wrapped and
// worded the one way every view shows it.
#pragma once

#include <string>
#include <vector>

// A C variadic function, as only for one does the compiler check the format
// against the arguments. The whole text, however long.
[[gnu::format(printf, 1, 2)]] std::string format(const char *f, ...); // NOLINT(cert-dcl50-cpp)

inline bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
inline bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Places on a terminal or in the page's monospace font: every byte, or with
// `utf8` every UTF-8 letter (a KOI8-R letter shown as UTF-8 takes one place
// for its two bytes).
int columns(const std::string &s, bool utf8);
// Tabs as blanks to the next multiple of 8.
std::string expand_tabs(const std::string &s, bool utf8);
// Rows of at most `width` columns, broken at the last blank that fits (tabs
// are blanks by now); a word is cut only where it is longer than a row.
std::vector<std::string> wrap(std::string s, int width, bool utf8);

// A mode as ls shows it, "prw-r--r--": the type letter (p for a named pipe,
// - for anything else) and the permission bits.
std::string mode_string(unsigned mode);
// A count as a person says it: "once", "twice", "3 times".
std::string times(long n);
