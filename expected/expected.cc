// What each program prints. See expected.h.

#include "expected.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <regex>
#include <stdexcept>

namespace expected {

namespace {

// Lower-case digits with no 0x and no leading zeros, so 0 gives "0" and 4100 gives "1004".
// to_chars writes no terminating NUL, hence the end taken from r.ptr.
std::string hex(uintptr_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// Only the prefix needs converting, since digits, blanks and the newline are ASCII and the same
// byte in KOI8-R. Two blanks separate the numbers; gate2_pattern spells out the same layout.
std::string three(const char *prefix, int a, int b, int c) {
  return koi8(prefix) + std::to_string(a) + "  " + std::to_string(b) + "  " + std::to_string(c) + "\n";
}

// KOI8-R's bytes from 0x80 up, by the character each stands for. A table,
// not iconv: in a static program iconv_open loads the C library's shared
// converter module, a millisecond and a half of each run of the runner.
// A test checks it against iconv's, byte by byte.
constexpr char32_t upper_half[128] = {
    0x2500, 0x2502, 0x250c, 0x2510, 0x2514, 0x2518, 0x251c, 0x2524, 0x252c, 0x2534, 0x253c, 0x2580, 0x2584,
    0x2588, 0x258c, 0x2590, 0x2591, 0x2592, 0x2593, 0x2320, 0x25a0, 0x2219, 0x221a, 0x2248, 0x2264, 0x2265,
    0x00a0, 0x2321, 0x00b0, 0x00b2, 0x00b7, 0x00f7, 0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555,
    0x2556, 0x2557, 0x2558, 0x2559, 0x255a, 0x255b, 0x255c, 0x255d, 0x255e, 0x255f, 0x2560, 0x2561, 0x0401,
    0x2562, 0x2563, 0x2564, 0x2565, 0x2566, 0x2567, 0x2568, 0x2569, 0x256a, 0x256b, 0x256c, 0x00a9, 0x044e,
    0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433, 0x0445, 0x0438, 0x0439, 0x043a, 0x043b, 0x043c,
    0x043d, 0x043e, 0x043f, 0x044f, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432, 0x044c, 0x044b, 0x0437,
    0x0448, 0x044d, 0x0449, 0x0447, 0x044a, 0x042e, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413,
    0x0425, 0x0418, 0x0419, 0x041a, 0x041b, 0x041c, 0x041d, 0x041e, 0x041f, 0x042f, 0x0420, 0x0421, 0x0422,
    0x0423, 0x0416, 0x0412, 0x042c, 0x042b, 0x0417, 0x0428, 0x042d, 0x0429, 0x0427, 0x042a,
};

// The next character of `s` from `at`, or -1 where the bytes are no UTF-8
// (EILSEQ), -2 where they end inside one (EINVAL).
long next_character(std::string_view s, size_t &at) {
  // The caller must pass `at` below the size: this first byte is read unchecked.
  auto b = static_cast<unsigned char>(s[at++]);
  if (b < 0x80)
    return b;
  // How many bytes follow the first. 0xC0 and 0xC1 could only begin overlong forms and 0xF5 up
  // only values past 0x10FFFF, so they are refused here, as is a stray continuation byte.
  int more = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
  if (more < 0)
    return -1;
  // The mask keeps the first byte's payload: 0x1F, 0x0F or 0x07 for one, two or three bytes to
  // follow. For 0xD0 0x90 that is 0x10, then 0x10 << 6 | 0x10 = 0x410, the capital А.
  long c = b & (0x3F >> more);
  for (int i = 0; i < more; i++, at++) {
    if (at >= s.size())
      return -2;
    auto n = static_cast<unsigned char>(s[at]);
    if ((n & 0xC0) != 0x80)
      return -1;
    c = c << 6 | (n & 0x3F);
  }
  // Two-byte overlongs are already gone with 0xC0 and 0xC1, so only the longer forms need the
  // test. Surrogates are no characters in UTF-8 either.
  bool overlong = (more == 2 && c < 0x800) || (more == 3 && c < 0x10000);
  return overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? -1 : c;
}

} // namespace

std::string koi8(std::string_view utf8) {
  std::string out;
  // Enough for the whole result: each character takes at least one byte of UTF-8 and gives exactly
  // one of KOI8-R.
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    long c = next_character(utf8, at);
    // ASCII skips the table, and so do the negative error codes, which the next test turns into an
    // exception.
    const char32_t *found = c >= 0x80 ? std::find(std::begin(upper_half), std::end(upper_half), c) : nullptr;
    if (c < 0 || (found && found == std::end(upper_half)))
      throw std::runtime_error(std::string("to KOI8-R: ") + strerror(c == -2 ? EINVAL : EILSEQ));
    // The place in the table gives the byte: 0x410 stands at index 97, so it becomes 0x80 + 97 =
    // 0xE1.
    out += found ? static_cast<char>(0x80 + (found - upper_half)) : static_cast<char>(c);
  }
  return out;
}

const std::vector<phrase> &phrases() {
  // The longer first: a phrase is never glossed in part.
  static const std::vector<phrase> table = {
      {"Клиент: Получил от процесса с pid", "Client: got from the process with pid"},
      {"Начальные значения семафоров", "initial values of the semaphores"},
      {"Значения семафоров", "values of the semaphores"},
      {"значение", "value"},
      {"адрес", "address"},
  };
  return table;
}

// Expects UTF-8, as the phrases are, not the KOI8-R bytes the other functions build. Every
// occurrence is replaced, and the loop ends because no English text contains a Russian phrase. A
// line without any phrase gives an empty string, not the line itself.
std::string gloss(std::string line) {
  bool any = false;
  for (const phrase &p : phrases())
    for (size_t at; (at = line.find(p.russian)) != std::string::npos; any = true)
      line.replace(at, strlen(p.russian), p.english);
  return any ? line : "";
}

std::string gate1_initial(int a, int b, int c) { return three("sem:Начальные значения семафоров ", a, b, c); }
std::string gate1_raised(int a, int b, int c) { return three("sem: Значения семафоров ", a, b, c); }
std::string gate1_released(int a, int b, int c) { return three("gate1: Значения семафоров ", a, b, c); }
std::string gate2_values(int a, int b, int c) { return three("gate2: Значения семафоров ", a, b, c); }
std::string gate2_pattern() { return koi8("gate2: Значения семафоров ") + "-?\\d+  -?\\d+  -?\\d+\n"; }

std::string seg1_first(int shmid, uintptr_t addr1, uintptr_t addr2) {
  return "seg1:shmid=" + std::to_string(shmid) + " addr1=" + hex(addr1) + " addr2=" + hex(addr2) + "\n";
}

std::string seg2_first(int shmid, uintptr_t addr) {
  return koi8("seg2: shmid=") + std::to_string(shmid) + koi8(" адрес=") + hex(addr) + " \n";
}

std::string seg_list_line(const std::string &who, uintptr_t next, int value) {
  return koi8(who + ": адрес-") + hex(next) + "\t" + koi8("значение-") + std::to_string(value) + "\n";
}

// Line i shows the address just past the i-th 4-byte value: with base 0x1000 and values 7 and 8,
// the lines carry 1004 with 7 and 1008 with 8.
std::string seg_list(const std::string &who, uintptr_t base, const std::vector<int> &values) {
  std::string s;
  for (size_t i = 0; i < values.size(); i++)
    s += seg_list_line(who, base + 4 * (i + 1), values[i]);
  return s;
}

// `who` goes into the expression unescaped, so it must hold no regex metacharacters.
std::string seg_list_pattern(const std::string &who) {
  return koi8(who + ": адрес-") + "[0-9a-f]+\t" + koi8("значение-") + "\\d+\n";
}

std::string seg2_first_pattern() { return koi8("seg2: shmid=") + "\\d+" + koi8(" адрес=") + "[0-9a-f]+ \n"; }

// match_continuous ties the match to the start of `out`, while more output may follow the line.
// The matched text is returned too, in m[0]. A number too large for its type makes stoi or stoull
// throw rather than give nullopt.
std::optional<seg_first_line> read_seg1_first(const std::string &out) {
  static const std::regex re("seg1:shmid=(\\d+) addr1=([0-9a-f]+) addr2=([0-9a-f]+)\n");
  std::smatch m;
  if (!std::regex_search(out, m, re, std::regex_constants::match_continuous))
    return std::nullopt;
  return seg_first_line{std::stoi(m[1]), std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16), m[0]};
}

// `out` must be the raw KOI8-R output, as the expression is built from converted bytes. The line
// has one address, so the second is 0.
std::optional<seg_first_line> read_seg2_first(const std::string &out) {
  static const std::regex re(koi8("seg2: shmid=") + "(\\d+)" + koi8(" адрес=") + "([0-9a-f]+) \n");
  std::smatch m;
  if (!std::regex_search(out, m, re, std::regex_constants::match_continuous))
    return std::nullopt;
  return seg_first_line{std::stoi(m[1]), std::stoull(m[2], nullptr, 16), 0, m[0]};
}

std::string qclient_reply(pid_t from) {
  return koi8("Клиент: Получил от процесса с pid ") + std::to_string(from) + "\n";
}
std::string qserver_replied(pid_t to) { return "qserver: replied to " + std::to_string(to) + "\n"; }
std::string qserver_removed(long replies) {
  return "qserver: removed " + std::to_string(replies) + (replies == 1 ? " reply" : " replies") +
         " to ended processes\n";
}
// The count is the only capture group; the singular and plural endings are in a non-capturing one.
std::string qserver_removed_pattern() { return "qserver: removed (\\d+) repl(?:y|ies) to ended processes\n"; }

// The length is given because the NUL is part of the record: built from the literal alone, the
// string would stop at 5 bytes.
std::string fifo_record() { return std::string("hello\0", 6); }
std::string fifowrite2_output() { return std::string(fifo_records, '\n'); }

// Only repeat2 puts its name before the text; any other program name gives the bare line.
std::string repeat_line(const std::string &program, const std::string &text) {
  return (program == "repeat2" ? "repeat2: " : "") + text + "\n";
}

std::string usage(const std::string &program) {
  const char *synopsis = program == "runpair" ? " COUNT1 TEXT1 COUNT2 TEXT2" : " COUNT TEXT";
  return "usage: " + program + synopsis + "\n";
}

// The message comes from strerror in the calling process, so it follows that process's locale.
std::string error_line(const std::string &program, const std::string &call, int error) {
  return program + ": " + call + ": " + strerror(error) + "\n";
}

} // namespace expected
