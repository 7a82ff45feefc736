// master: starts server.out and then client.out from the working directory
// and ends when the first of them ends, leaving the other running.

#include <sys/wait.h>

#include <unistd.h>

int main() {
  // 1. A bare name: execl does not search PATH. A child whose execl fails
  // falls through and does master's remaining steps itself.
  if (fork() == 0)
    execl("server.out", "server.out", (char *)nullptr);

  // 2. Nothing waits for the server to be ready.
  if (fork() == 0)
    execl("client.out", "client.out", (char *)nullptr);

  // 3. Any one child; the survivor is adopted when master ends.
  wait(nullptr);

  return 0;
}
