// What the seg tests share: seg1's and seg2's output read back and printed
// anew, the test's own attachment to the segment, and whether seg2 spins.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "harness.h"

namespace sharedmem {

inline constexpr size_t seg_size = 262144;

using first_line = expected::seg_first_line;

// Reads line 1 and checks that it is in canonical form (lower-case hex, no
// prefix, no leading zero), by printing it anew from what it says. A missing
// line 1 fails the test.
first_line seg1_first(const std::string &out);
first_line seg2_first(const std::string &out);

// What seg1 (seg2) prints for this line 1 and a list of these values
// through addr2 (addr1).
std::string seg1_text(const first_line &f, const std::vector<int> &values);
std::string seg2_text(const first_line &f, const std::vector<int> &values);

// The whole output, given the values its list should show.
first_line expect_seg1(const std::string &out, const std::vector<int> &values);
first_line expect_seg2(const std::string &out, const std::vector<int> &values);

// The test's own attachment, to read or write words as a third program would.
std::vector<int> words(int id, size_t n);
void store(int id, size_t from, const std::vector<int> &values);

// seg2 has lowered its priority to nice 19 and never sleeps: running or
// ready to run at every look, and not one voluntary context switch while it
// ran a millisecond. However long that millisecond takes to come, so that
// this holds on a machine so busy that the lowest priority gets next to
// nothing (a look 1 ms after the first, then ever further apart, to 127 ms).
bool spinning(pid_t pid);

} // namespace sharedmem
