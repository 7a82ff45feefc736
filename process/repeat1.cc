// repeat1: prints its text COUNT times, one line every 3 seconds, and ends
// 3 seconds after the last; the first worker runpair starts.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lab.h"

// atoi's reading (leading blanks, a sign, digits up to the first other
// character, 0 without digits), but strtol saturates where atoi's overflow
// is undefined, and the result is clamped into an int.
static int count(const char *s) {
  long n = strtol(s, nullptr, 10);
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: repeat1 COUNT TEXT\n");
    return 2;
  }

  // 1.-6. The count is read again before every pass. The pass number is wider
  // than the count so that it cannot overflow after a count of INT_MAX.
  // stdout keeps its default buffering: a line at a time on a terminal, in
  // blocks (written at exit) into a file or pipe.
  for (long long pass = 1; pass <= count(argv[1]); pass++) {
    printf("%s\n", argv[2]);
    sleep(3);
  }
  return 0;
}
