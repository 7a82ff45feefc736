// Text as the page shows it: escaped for HTML and SVG, measured in letters
// of the monospace font, wrapped into rows (text.h measures and wraps).
#pragma once

#include <string>
#include <vector>

namespace page {

// printf of one number into a string: "%.1f" for a coordinate.
std::string fmt_double(const char *f, double v);
// Text for HTML and SVG, inside elements and attributes alike.
std::string esc(const std::string &s);
// Letters, not bytes: every letter takes one place in the monospace font.
int letters(const std::string &s);
// Rows of at most `width` letters (at least 4), broken at the last blank
// that fits.
std::vector<std::string> rows_of(const std::string &s, int width);
// A program's bytes as a person reads them: KOI8-R letters in UTF-8.
std::string readable(const std::string &bytes);
// A time on the page: seconds, to the millisecond.
std::string seconds(double t);

} // namespace page
