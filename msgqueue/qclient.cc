// qclient: sends its process id as a type-1 request on the message queue
// under key 75 and prints the process id that the server's reply carries.

#include <sys/msg.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lab.h"

int main() {
  // One record for the request and the reply: whatever the reply does not
  // overwrite still holds the request.
  struct message m {};

  // 1. Open only: without IPC_CREAT no queue is made when the server is
  // absent, and every call below then fails at once with EINVAL.
  int msgid = msgget(SHARED_KEY, OPEN_MODE);

  // 2. Taken once: it is both the request's content and the reply's type.
  int32_t pid = getpid();

  // 3. Type 1 is the request type every server reads.
  memcpy(m.mtext, &pid, sizeof pid);
  m.mtype = 1;

  // 4. Without IPC_NOWAIT the kernel holds the call while the queue is full.
  msgsnd(msgid, &m, /* msgsz */ sizeof pid, /* msgflg */ 0);

  // 5. Only the message typed with our pid: replies to other clients stay on
  // the queue for them. Without MSG_NOERROR a reply over 256 bytes fails with
  // E2BIG, copies nothing and stays queued.
  msgrcv(msgid, &m, sizeof m.mtext, /* msgtyp */ pid, /* msgflg */ 0);

  // 6. With no reply received, the bytes are still our own pid.
  int32_t from;
  memcpy(&from, m.mtext, sizeof from);
  printf("Клиент: Получил от процесса с pid %d\n"_koi8, from);
  return 0;
}
