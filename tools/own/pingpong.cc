// pingpong: a parent and its child pass a ball three times over two pipes,
// one made with pipe and one with pipe2; each says what it got.

#include <sys/wait.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main() {
  int down[2], up[2];
  pipe(down);
  pipe2(up, O_CLOEXEC);
  char ball[5];
  if (fork() == 0) {
    // The child: each ping it reads down, it answers up.
    for (int n = 1; n <= 3; n++) {
      read(down[0], ball, 4);
      ball[4] = '\0';
      printf("child: %s %d\n", ball, n);
      write(up[1], "pong", 4);
    }
    _exit(0);
  }
  for (int n = 1; n <= 3; n++) {
    write(down[1], "ping", 4);
    // The read sleeps until the child has answered.
    read(up[0], ball, 4);
    ball[4] = '\0';
    printf("parent: %s %d\n", ball, n);
  }
  wait(nullptr);
  return 0;
}
