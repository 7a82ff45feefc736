// runpair: starts repeat1.out and repeat2.out side by side on one terminal,
// two arguments each, and ends when the first of them ends; the other goes on.

#include <sys/wait.h>

#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc < 5) {
    fprintf(stderr, "usage: runpair COUNT1 TEXT1 COUNT2 TEXT2\n");
    return 2;
  }

  // 1. A bare name: execl does not search PATH, so the worker comes from the
  // working directory. A child whose execl fails falls through and does
  // runpair's remaining steps itself.
  if (fork() == 0)
    execl("repeat1.out", "repeat1.out", argv[1], argv[2], (char *)nullptr);

  // 2. Started at once: the two workers run side by side, their lines mixed
  // on the terminal they share.
  if (fork() == 0)
    execl("repeat2.out", "repeat2.out", argv[3], argv[4], (char *)nullptr);

  // 3. Any one child; the survivor is adopted when runpair ends.
  wait(nullptr);

  return 0;
}
