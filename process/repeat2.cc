// repeat2: the second worker runpair starts; like repeat1 it prints its text
// COUNT times, one line every 3 seconds, but each line begins "repeat2: ".

#include <stdio.h>
#include <unistd.h>

#include "lab.h"

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: repeat2 COUNT TEXT\n");
    return 2;
  }

  // 1.-3. and 6. The count is converted afresh before every test. The pass
  // number is wider than the count, so it cannot overflow past INT_MAX.
  for (long long pass = 1; pass <= count_of(argv[1]); pass++) {
    // 4. The prefix tells these lines from repeat1's on the terminal both
    // share; the text is an argument, never the format.
    // stdout keeps its default buffering, so on a terminal each line shows
    // at once and into a file or pipe they arrive in blocks, at the latest
    // at exit.
    printf("repeat2: %s\n", argv[2]);
    // 5. A sleep in the kernel, not a busy wait: the worker takes no
    // processor between its lines.
    sleep(3);
  }
  return 0;
}
