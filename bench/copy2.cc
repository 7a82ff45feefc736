// copy2: forkcopy's copy and nothing else: opens "src", creates "dst",
// forks, and both processes read and write one byte at a time on the two
// shared open files until the end; the parent waits. The floor of forkcopy's
// copy, with exactly one read and one write per byte.

#include <sys/wait.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main() {
  int in = open("src", O_RDONLY);
  int out = creat("dst", 0600);
  pid_t pid = fork();
  char c;
  ssize_t n;
  while ((n = read(in, &c, 1)) == 1)
    if (write(out, &c, 1) != 1)
      exit(1);
  if (pid == 0)
    exit(n == 0 ? 0 : 1);
  int st;
  if (n != 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return 1;
  return 0;
}
