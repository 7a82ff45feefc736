// The runner's shared text helpers. See text.h.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "text.h"

std::string format(const char *f, ...) { // NOLINT(cert-dcl50-cpp)
  char *buf = nullptr;
  va_list ap;
  va_start(ap, f);
  // The analyser loses va_start across the attribute; ap is initialised.
  int n = vasprintf(&buf, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(ap);
  if (n < 0)
    return "(out of memory)";
  std::string s(buf, static_cast<size_t>(n));
  free(buf); // NOLINT(cppcoreguidelines-no-malloc): vasprintf's
  return s;
}

static bool starts_column(unsigned char byte, bool utf8) { return !utf8 || (byte & 0xc0) != 0x80; }

int columns(const std::string &s, bool utf8) {
  int n = 0;
  for (unsigned char b : s)
    n += starts_column(b, utf8);
  return n;
}

std::string expand_tabs(const std::string &s, bool utf8) {
  std::string r;
  int col = 0;
  for (char ch : s) {
    if (ch == '\t') {
      do
        r += ' ';
      while (++col % 8);
      continue;
    }
    r += ch;
    col += starts_column(static_cast<unsigned char>(ch), utf8);
  }
  return r;
}

// The byte at which column `col` begins.
static size_t byte_at(const std::string &s, int col, bool utf8) {
  size_t b = 0;
  for (int c = 0; b < s.size(); b++)
    if (starts_column(static_cast<unsigned char>(s[b]), utf8) && c++ == col)
      break;
  return b;
}

std::vector<std::string> wrap(std::string s, int width, bool utf8) {
  std::vector<std::string> rows;
  while (columns(s, utf8) > width) {
    size_t cut = byte_at(s, width, utf8);
    size_t blank = s[cut] == ' ' ? cut : s.rfind(' ', cut);
    size_t row_end = blank == std::string::npos ? 0 : s.find_last_not_of(' ', blank);
    if (blank == std::string::npos || row_end == std::string::npos) {
      rows.push_back(s.substr(0, cut));
      s.erase(0, cut);
      continue;
    }
    rows.push_back(s.substr(0, row_end + 1));
    size_t next = s.find_first_not_of(' ', blank);
    s.erase(0, next == std::string::npos ? s.size() : next);
  }
  rows.push_back(s);
  return rows;
}

std::string mode_string(unsigned mode) {
  std::string s = S_ISFIFO(mode) ? "p" : "-";
  const char *rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; b++)
    s += (mode & (0400u >> b)) ? rwx[b] : '-';
  return s;
}

std::string times(long n) {
  if (n == 1)
    return "once";
  if (n == 2)
    return "twice";
  return format("%ld times", n);
}
