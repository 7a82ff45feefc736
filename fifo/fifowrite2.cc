// fifowrite2: writes into "fifo" as fifowrite1 does, nine times "hello" and
// its NUL, and prints a line after each write to show its progress.

#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main() {
  // 1. The record; the line has no text of its own, so each line is empty.
  char buf[6] = "hello";
  char line[80] = {};

  // 2. Sleeps until a reader opens the pipe, as in fifowrite1; a file that
  // is not a pipe opens at once and is left unwritten, as if missing.
  int fd = open("fifo", O_WRONLY);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
    close(fd);
    fd = -1;
  }

  // 3. Each record is one atomic pipe write. On a terminal each line shows
  // as it is printed; into a file or pipe the lines wait in the buffer, and
  // SIGPIPE's default action loses them with the process.
  for (int i = 1; i < 10; i++) {
    // cppcheck-suppress invalidFunctionArg ; -1 when there is no pipe: the writes fail
    [[maybe_unused]] ssize_t n = write(fd, buf, sizeof buf);
    printf("%s\n", line);
  }

  // 4. Returning from main flushes what stdout still holds, then the end of
  // the process closes the write end.
  return 0;
}
