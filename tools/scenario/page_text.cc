// Text as the page shows it: escaped for HTML and SVG, measured in letters
// of the monospace font, wrapped into rows.

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_text.h"
#include "text.h"
#include "timeline.h"

namespace page {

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

int letters(const std::string &s) { return columns(s, /* utf8 */ true); }

std::string readable(const std::string &bytes) {
  return expand_tabs(printable(bytes, /* decode_koi8 */ true), /* utf8 */ true);
}

std::vector<std::string> rows_of(const std::string &s, int width) {
  return wrap(s, std::max(width, 4), /* utf8 */ true);
}

std::string seconds(double t) { return fmt_double("%.3f", t); }

} // namespace page
