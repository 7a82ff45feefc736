// forkcopy's target against its source.

#include <algorithm>
#include <vector>

#include "copy_view.h"
#include "text.h"

namespace {

// One late byte: `from` is its offset in the source, `to` its offset in the target.
struct move {
  size_t from, to;
};

// A target byte is the next source byte in order where it can be; else a
// byte held back earlier; else the source bytes before it are the held ones.
std::vector<move> late_bytes(const std::string &src, const std::string &dst) {
  std::vector<move> moves;
  // Source offsets passed over but not yet met in the target, in rising order, so of equal held
  // bytes the search below takes the earliest.
  std::vector<size_t> held;
  size_t i = 0;
  for (size_t j = 0; j < dst.size(); j++) {
    if (i < src.size() && src[i] == dst[j]) {
      i++;
      continue;
    }
    auto h = std::find_if(held.begin(), held.end(), [&](size_t k) { return src[k] == dst[j]; });
    if (h != held.end()) {
      moves.push_back({*h, j});
      held.erase(h);
      continue;
    }
    // With source "abcd" and target "acbd", 'c' makes 'b' held here; the next target byte finds it
    // and records the move {1, 2}. 'c' itself, though early, is never recorded.
    while (i < src.size() && src[i] != dst[j])
      held.push_back(i++);
    i++;
  }
  return moves;
}

// Swaps one character for one, so a row stays on one line and the carets under it keep their
// columns.
std::string visible(std::string s) {
  std::replace(s.begin(), s.end(), '\n', '$');
  return s;
}

} // namespace

bool none_early(const std::string &source, const std::string &target) {
  long avail[256] = {};
  size_t taken = 0;
  for (size_t j = 0; j < target.size(); j++) {
    // Before target byte j is checked, the first j+2 source bytes are in the tally. For source
    // "abc", target "bac" passes, but "cab" fails at once, as only 'a' and 'b' are in by then.
    while (taken < source.size() && taken < j + 2)
      avail[static_cast<unsigned char>(source[taken++])]++;
    if (--avail[static_cast<unsigned char>(target[j])] < 0)
      return false;
  }
  return true;
}

std::vector<copy_line> copy_lines(const std::string &source, const std::string &target) {
  std::vector<copy_line> out;
  auto say = [&](const std::string &text) { out.push_back({false, text}); };
  auto moves = late_bytes(source, target);
  if (moves.empty()) {
    say("the target is an exact copy: this time neither process came between the other's read and write");
    return out;
  }
  say(format("%zu of %zu bytes landed late: one process held each between its read and its write while the "
             "other copied the bytes after it, which landed one place early",
             moves.size(), source.size()));
  const size_t span = 32;
  auto window = [&](size_t from) {
    std::string a = source.substr(from, span), b = target.substr(from, span);
    std::string head = format("  byte %-6zu source ", from);
    // The 10 is the width of "   target ", put between the two excerpts below; change them
    // together.
    std::string marks(head.size() + a.size() + 10 + b.size(), ' ');
    // Goes through all the moves, not just those told in words, so any other late byte inside the
    // window gets its caret too.
    for (const move &n : moves) {
      if (n.from >= from && n.from < from + a.size())
        marks[head.size() + (n.from - from)] = '^';
      if (n.to >= from && n.to < from + b.size())
        marks[head.size() + a.size() + 10 + (n.to - from)] = '^';
    }
    out.push_back({true, head + visible(a) + "   target " + visible(b)});
    out.push_back({true, marks});
  };
  // The first two are told in words; a window already drawn that shows a
  // byte's place is not drawn again.
  size_t shown_to = 0;
  size_t told = std::min<size_t>(moves.size(), 2);
  for (size_t k = 0; k < told; k++) {
    const move &m = moves[k];
    say(format("byte %zu (%s) was held: it landed at byte %zu, %zu place%s late", m.from,
               source[m.from] == '\n' ? "the newline" : format("'%c'", source[m.from]).c_str(), m.to, m.to - m.from,
               m.to - m.from == 1 ? "" : "s"));
    if (m.from >= shown_to) {
      size_t from = m.from >= 4 ? m.from - 4 : 0;
      window(from);
      shown_to = from + span;
    }
    // A move {100, 103} fits the window from 96, but {100, 200} needs a second from 196. The
    // subtraction below cannot wrap: the first move always draws a window, so shown_to is at least
    // 32 here.
    if (m.to >= shown_to) {
      window(m.to - 4);
      shown_to = m.to + span - 4;
    }
  }
  say("($ is the newline of each line of the source)");
  if (moves.size() > told)
    say(format("%s %zu more landed late as %s did (cmp -l source target lists every byte the moves changed)",
               told == 1 ? "the one above is the first;" : "these are the first two;", moves.size() - told,
               told == 1 ? "it" : "they"));
  return out;
}
