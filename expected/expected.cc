// What each program prints. See expected.h.

#include "expected.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <charconv>
#include <regex>
#include <stdexcept>

namespace expected {

namespace {

std::string hex(uintptr_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::string three(const char *prefix, int a, int b, int c) {
  return koi8(prefix) + std::to_string(a) + "  " + std::to_string(b) + "  " + std::to_string(c) + "\n";
}

} // namespace

std::string koi8(std::string_view utf8) {
  // Opened once per thread, not per call: a list of 65536 words takes two
  // calls a line, and opening looks the converter up anew each time.
  struct converter {
    iconv_t cd = iconv_open("KOI8-R", "UTF-8");
    converter() = default;
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;
    ~converter() {
      if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
    }
  };
  thread_local converter c;
  iconv_t cd = c.cd;
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("iconv cannot convert to KOI8-R");
  // Back to the initial state, whatever a failed call before left.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(utf8), out(in.size() * 2 + 1, '\0');
  char *ip = in.data(), *op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t done = iconv(cd, &ip, &il, &op, &ol);
  int error = errno;
  if (done == static_cast<size_t>(-1))
    throw std::runtime_error(std::string("iconv to KOI8-R: ") + strerror(error));
  out.resize(out.size() - ol);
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

std::string seg_list(const std::string &who, uintptr_t base, const std::vector<int> &values) {
  std::string s;
  for (size_t i = 0; i < values.size(); i++)
    s += seg_list_line(who, base + 4 * (i + 1), values[i]);
  return s;
}

std::string seg_list_pattern(const std::string &who) {
  return koi8(who + ": адрес-") + "[0-9a-f]+\t" + koi8("значение-") + "\\d+\n";
}

std::string seg2_first_pattern() { return koi8("seg2: shmid=") + "\\d+" + koi8(" адрес=") + "[0-9a-f]+ \n"; }

std::optional<seg_first_line> read_seg1_first(const std::string &out) {
  static const std::regex re("seg1:shmid=(\\d+) addr1=([0-9a-f]+) addr2=([0-9a-f]+)\n");
  std::smatch m;
  if (!std::regex_search(out, m, re, std::regex_constants::match_continuous))
    return std::nullopt;
  return seg_first_line{std::stoi(m[1]), std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16), m[0]};
}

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
std::string qserver_removed_pattern() { return "qserver: removed (\\d+) repl(?:y|ies) to ended processes\n"; }

std::string fifo_record() { return std::string("hello\0", 6); }
std::string fifowrite2_output() { return std::string(fifo_records, '\n'); }

std::string repeat_line(const std::string &program, const std::string &text) {
  return (program == "repeat2" ? "repeat2: " : "") + text + "\n";
}

std::string usage(const std::string &program) {
  const char *synopsis = program == "runpair" ? " COUNT1 TEXT1 COUNT2 TEXT2" : " COUNT TEXT";
  return "usage: " + program + synopsis + "\n";
}

std::string error_line(const std::string &program, const std::string &call, int error) {
  return program + ": " + call + ": " + strerror(error) + "\n";
}

} // namespace expected
