// fifowrite1: waits until some process opens "fifo" for reading, then
// writes "hello" and its NUL into it nine times. Prints nothing.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

int main() {
  // 1. Six bytes: the NUL goes into the pipe with the text.
  char buf[6] = "hello";

  // 2. Opening a FIFO for writing sleeps until a reader opens it too (or
  // wakes one already asleep in its open): the rendezvous of the two.
  int fd = open("fifo", O_WRONLY);
  // Anything else under the name opens at once; writing would overwrite the
  // start of a user's file, so it counts as no pipe at all.
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
    close(fd);
    fd = -1;
  }

  // 3. A write of up to PIPE_BUF bytes enters the pipe whole, so another
  // writer's records never land inside one of these. Without a reader left,
  // the write raises SIGPIPE, which ends the program unless it was ignored.
  // A failed write is neither retried nor reported.
  for (int i = 1; i < 10; i++) {
    // cppcheck-suppress invalidFunctionArg ; -1 when there is no pipe: the writes fail
    [[maybe_unused]] ssize_t n = write(fd, buf, sizeof buf);
  }

  // 4. The end of the process closes the write end; the reader sees end of
  // file once no writer holds the pipe.
  return 0;
}
