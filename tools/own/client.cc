// client: sends its first argument to the server's message queue under the
// key 4242, prints the reply and tells the server it has it.

#include <sys/ipc.h>
#include <sys/msg.h>

#include <stdio.h>
#include <string.h>

struct request {
  long type; // 1: a request, 2: its reply, 3: the reply taken
  char text[80];
};

int main(int argc, char *argv[]) {
  int queue = msgget(/* key */ 4242, 0);
  if (queue < 0) {
    perror("client: msgget");
    return 1;
  }
  request r{1, {}};
  snprintf(r.text, 64, "%s", argc > 1 ? argv[1] : "hello");
  msgsnd(queue, &r, strlen(r.text) + 1, 0);
  // The reply is the only message of type 2.
  if (msgrcv(queue, &r, sizeof r.text - 1, /* type */ 2, 0) < 0) {
    perror("client: msgrcv");
    return 1;
  }
  printf("client: %s\n", r.text);
  request taken{3, {}};
  msgsnd(queue, &taken, 1, 0);
  return 0;
}
