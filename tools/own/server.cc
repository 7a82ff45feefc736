// server: answers each request on a System V message queue under the key
// 4242 with "reply: " and the request's text, and waits for the client to
// say it has the reply; "server N" ends after N requests, "server" when
// SIGTERM comes. Either way it removes the queue.

#include <sys/ipc.h>
#include <sys/msg.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct request {
  long type; // 1: a request, 2: its reply, 3: the reply taken
  char text[80];
};

static int queue = -1;

static void cleanup(int) {
  msgctl(queue, IPC_RMID, nullptr);
  printf("server: the queue is removed\n");
  exit(0);
}

int main(int argc, char *argv[]) {
  long left = argc > 1 ? strtol(argv[1], nullptr, 10) : -1;
  signal(SIGTERM, cleanup);
  queue = msgget(/* key */ 4242, IPC_CREAT | 0600);
  for (; left != 0; left--) {
    request r{};
    // The receive sleeps until a request comes.
    if (msgrcv(queue, &r, sizeof r.text - 1, /* type */ 1, 0) < 0)
      break;
    printf("server: got %s\n", r.text);
    request reply{2, {}};
    // A request's text is at most 63 bytes (the client's record): it fits.
    snprintf(reply.text, sizeof reply.text, "reply: %.63s", r.text);
    msgsnd(queue, &reply, strlen(reply.text) + 1, 0);
    // Removed before the client took its reply, the queue would take the
    // reply with it.
    if (msgrcv(queue, &r, sizeof r.text - 1, /* type */ 3, 0) < 0)
      break;
  }
  cleanup(0);
}
