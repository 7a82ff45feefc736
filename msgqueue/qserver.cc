// qserver: the message server qclient talks to. It answers every type-1
// request on the queue under key 75 with its own process id, prints a line
// per reply, and removes the queue on SIGINT, SIGTERM or SIGHUP.

#include <sys/msg.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lab.h"

static int msgid = -1;
static volatile sig_atomic_t stop = 0;

// main lets the three signals in only around msgrcv and msgsnd, so this runs
// only as one of them returns. It does not end the process there: a msgsnd
// that has just succeeded must still print its line. Removing the queue
// makes every later call fail at once, so a signal taken just before a call
// cannot leave main asleep in it; main sees `stop` and ends.
static void cleanup(int) {
  stop = 1;
  msgctl(msgid, IPC_RMID, nullptr);
}

int main() {
  // 1. Blocked first: a signal that comes before the queue exists waits for
  // the first receive, and then removes the queue.
  sigset_t caught, waiting;
  sigemptyset(&caught);
  sigaddset(&caught, SIGHUP);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  sigprocmask(SIG_BLOCK, &caught, &waiting);
  struct sigaction sa {};
  sa.sa_handler = cleanup;
  sa.sa_mask = caught;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // 2. Line buffering, set once rather than a flush after each printf: every
  // reply line reaches a file or pipe as one write the moment it is complete,
  // and as nothing is ever left in the buffer, no way out loses a line.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // 3. No IPC_EXCL: a queue left under the key, with its requests, is reused.
  msgid = msgget(SHARED_KEY, CREATE_MODE);
  if (msgid < 0) {
    fprintf(stderr, "qserver: msgget: %s\n", strerror(errno));
    return 1;
  }
  int32_t self = getpid();

  struct message m;
  for (;;) {
    // 4. Requests only (type 1), in the order they came. MSG_NOERROR cuts an
    // oversized request to 256 bytes instead of leaving it at the head of the
    // queue, where it would fail every later receive with E2BIG.
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    ssize_t n = msgrcv(msgid, &m, sizeof m.mtext, /* msgtyp */ 1, MSG_NOERROR);
    int err = errno;
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    // A request taken as the queue went gets no reply: there is no queue to
    // carry it.
    if (stop)
      return 0;
    // EIDRM or EINVAL: the queue was removed, and every later call would
    // fail at once. EINTR comes only with `stop`: a stop and continue
    // restarts the wait.
    if (n < 0) {
      fprintf(stderr, "qserver: msgrcv: %s\n", strerror(err));
      return 1;
    }

    // 5. A request without a whole pid gets no reply made of garbage. A type
    // must be positive, and a reply typed 1 would be read back as a request.
    int32_t pid;
    if (n < (ssize_t)sizeof pid)
      continue;
    memcpy(&pid, m.mtext, sizeof pid);
    if (pid < 2)
      continue;

    // 6. Typed with the client's pid, so only that client receives it.
    m.mtype = pid;
    memcpy(m.mtext, &self, sizeof self);
    sigprocmask(SIG_SETMASK, &waiting, nullptr);
    int r = msgsnd(msgid, &m, /* msgsz */ sizeof self, /* msgflg */ 0);
    err = errno;
    sigprocmask(SIG_BLOCK, &caught, nullptr);

    // 7. Every reply that went out has its line, also the one that a signal
    // followed.
    if (r == 0)
      printf("qserver: replied to %d\n", pid);
    if (stop)
      return 0;
    if (r < 0) {
      fprintf(stderr, "qserver: msgsnd: %s\n", strerror(err));
      return 1;
    }
  }
}
