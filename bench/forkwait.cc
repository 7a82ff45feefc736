// forkwait: a fork and the wait for the child, which ends at once: the floor
// of forkcopy's start-up, whose work on an empty file is that and two opens.

#include <sys/wait.h>

#include <stdlib.h>
#include <unistd.h>

int main() {
  pid_t pid = fork();
  if (pid == 0)
    exit(0);
  int st;
  waitpid(pid, &st, 0);
  return 0;
}
