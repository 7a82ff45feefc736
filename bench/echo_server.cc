// echo_server: qserver's calls per request and nothing else, a receive, the
// reply and one line written: the floor of the message server's throughput.
// SIGTERM's default action ends it.

#include <sys/msg.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lab.h"

int main() {
  int msgid = msgget(SHARED_KEY, CREATE_MODE);
  int32_t self = getpid();
  struct message m;
  char line[64];
  for (;;) {
    if (msgrcv(msgid, &m, sizeof m.mtext, /* msgtyp */ 1, MSG_NOERROR) < 0)
      return 1;
    int32_t pid;
    memcpy(&pid, m.mtext, sizeof pid);
    m.mtype = pid;
    memcpy(m.mtext, &self, sizeof self);
    if (msgsnd(msgid, &m, /* msgsz */ sizeof self, /* msgflg */ 0) < 0)
      return 1;
    int n = snprintf(line, sizeof line, "qserver: replied to %d\n", pid);
    if (write(1, line, (size_t)n) != n)
      return 1;
  }
}
