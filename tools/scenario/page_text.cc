// Text as the page shows it: escaped for HTML and SVG, measured in letters
// of the monospace font, wrapped into rows.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_text.h"
#include "timeline.h"

namespace page {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::string expand_tabs(const std::string &s) {
  std::string r;
  int col = 0;
  for (char c : s) {
    if (c == '\t') {
      do
        r += ' ';
      while (++col % 8);
      continue;
    }
    r += c;
    col += !continuation(c);
  }
  return r;
}

// The byte at which letter `n` begins.
size_t byte_of_letter(const std::string &s, int n) {
  size_t b = 0;
  for (int k = 0; b < s.size(); b++)
    if (!continuation(s[b]) && k++ == n)
      break;
  return b;
}

} // namespace

std::string fmt_double(const char *f, double v) {
  char buf[64];
  (void)snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string esc(const std::string &s) {
  std::string r;
  for (char c : s) {
    switch (c) {
    case '&':
      r += "&amp;";
      break;
    case '<':
      r += "&lt;";
      break;
    case '>':
      r += "&gt;";
      break;
    case '"':
      r += "&quot;";
      break;
    default:
      r += c;
    }
  }
  return r;
}

int letters(const std::string &s) {
  int n = 0;
  for (char c : s)
    n += !continuation(c);
  return n;
}

std::vector<std::string> wrap(std::string s, int width) {
  std::vector<std::string> rows;
  width = std::max(width, 4);
  while (letters(s) > width) {
    size_t cut = byte_of_letter(s, width);
    size_t blank = s[cut] == ' ' ? cut : s.rfind(' ', cut);
    if (blank == std::string::npos || blank == 0 || letters(s.substr(0, blank)) < width / 3) {
      rows.push_back(s.substr(0, cut));
      s.erase(0, cut);
      continue;
    }
    rows.push_back(s.substr(0, blank));
    s.erase(0, blank + 1);
  }
  rows.push_back(s);
  return rows;
}

std::string readable(const std::string &bytes) { return expand_tabs(printable(bytes, /* decode_koi8 */ true)); }

std::string seconds(double t) { return fmt_double("%.3f", t); }

} // namespace page
