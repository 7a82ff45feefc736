// What each program prints, byte for byte, built in this one place for the
// tests and the runner. Russian text is converted to KOI8-R by a table of
// its own, apart from the programs' own conversion, so a fault in that shows.
//
// Every line ends in "\n", as the program writes it. The patterns are for
// std::regex (ECMAScript), with no capture groups unless they say so.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expected {

// UTF-8 text as KOI8-R bytes, as iconv converts it; throws std::runtime_error
// where the text is no UTF-8 or has a character KOI8-R lacks.
std::string koi8(std::string_view utf8);

// --- the Russian the programs print, with its English ---

// Each Russian phrase of the programs' lines (UTF-8, as the builders below
// write it), with a short English gloss: the one table the runner's page
// glosses its notes from.
struct phrase {
  const char *russian, *english;
};
const std::vector<phrase> &phrases();
// A line as shown (UTF-8) with each phrase of the table in English; "" for
// a line with none.
std::string gloss(std::string line);

// --- gate1 and gate2: a prefix, then three values two blanks apart ---

std::string gate1_initial(int a, int b, int c);  // line 1: the set as gate1 found or made it, set to 1
std::string gate1_raised(int a, int b, int c);   // line 2: after the raise by 1, 2 and 3
std::string gate1_released(int a, int b, int c); // line 3: after its wait for zero
std::string gate2_values(int a, int b, int c);   // either of gate2's two lines
// Either of gate2's lines, any values.
std::string gate2_pattern();

// --- seg1 and seg2 ---

std::string seg1_first(int shmid, uintptr_t addr1, uintptr_t addr2);
std::string seg2_first(int shmid, uintptr_t addr);
// A list line of `who` ("seg1", "seg2"): the address of the word after the
// listed one, a tab, and the listed value.
std::string seg_list_line(const std::string &who, uintptr_t next, int value);
// The list of `values`, the words from `base` on.
std::string seg_list(const std::string &who, uintptr_t base, const std::vector<int> &values);
// Any list line of `who`.
std::string seg_list_pattern(const std::string &who);
// Any line 1 of seg2.
std::string seg2_first_pattern();

// Line 1 as read back from an output that begins with it.
struct seg_first_line {
  int shmid = -1;
  uintptr_t addr1 = 0, addr2 = 0; // seg2 has addr1 alone
  std::string text{};             // the line as printed, to compare with the one printed anew
};
std::optional<seg_first_line> read_seg1_first(const std::string &out);
std::optional<seg_first_line> read_seg2_first(const std::string &out);

// --- qclient and qserver ---

std::string qclient_reply(pid_t from); // the pid the reply carried
std::string qserver_replied(pid_t to);
// qserver's line on standard error for the replies it removed, addressed to
// processes that have ended; and any such line, the number as group 1.
std::string qserver_removed(long replies);
std::string qserver_removed_pattern();

// --- the named pipe ---

// The record fifowrite1 and fifowrite2 write, nine times each.
std::string fifo_record();
inline constexpr int fifo_records = 9;
// fifowrite2 prints an empty line for each record.
std::string fifowrite2_output();

// --- the workers ---

// A line of repeat1 ("TEXT") or repeat2 ("repeat2: TEXT").
std::string repeat_line(const std::string &program, const std::string &text);

// --- errors ---

// The usage line of repeat1, repeat2 or runpair.
std::string usage(const std::string &program);
// "PROGRAM: CALL: the errno's text".
std::string error_line(const std::string &program, const std::string &call, int error);

} // namespace expected
