// qserver: the message server qclient talks to. It answers every type-1
// request on the queue under key 75 with its own process id, prints a line
// per reply, and removes the queue on SIGINT, SIGTERM or SIGHUP, or when its
// output is lost.

#include <sys/msg.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lab.h"

// The queue while it is still ours to remove: whoever takes the id first,
// the handler or main, removes it, and only once. Atomics rather than
// volatile flags keep main's store of the id before its test of `stop`;
// being lock-free, they are safe in a handler.
static std::atomic<int> msgid{-1};
static std::atomic<bool> stop{false};
static std::atomic<int> rmerr{0}; // errno of a removal that failed

// main never blocks the three signals. Setting a flag and removing the queue
// is safe at any moment: a call in progress returns (msgrcv, nanosleep and a
// blocked write with EINTR, as no handler asks for SA_RESTART), a call made
// after the removal fails at once, and main, seeing `stop`, ends.
static void cleanup(int) {
  int saved = errno;
  stop = true;
  int id = msgid.exchange(-1);
  if (id >= 0 && msgctl(id, IPC_RMID, nullptr) != 0)
    rmerr = errno;
  errno = saved;
}

// Takes off the queue every reply addressed to a process that no longer
// exists; returns how many, and sets *live when replies to processes that
// exist are left. MSG_COPY reads the message at a position without taking
// it, so each type on the queue is seen; a type above 1 is a reply, for the
// process of that id. kill(pid, 0) failing with ESRCH says that no process
// of this pid namespace has that id now: the reply can never reach the
// client it was meant for. Any process that exists under the id (a zombie,
// a process that inherited a reused id) keeps its replies. Requests (type 1)
// and messages longer than a client reads (E2BIG) stay where they are.
static long reclaim(int id, bool *live) {
  struct message m {};
  long taken = 0;
  *live = false;
  for (long at = 0;;) {
    ssize_t n = msgrcv(id, &m, sizeof m.mtext, /* position */ at, MSG_COPY | IPC_NOWAIT);
    if (n < 0 && errno != E2BIG)
      return taken; // ENOMSG past the last message; ENOSYS without MSG_COPY
    long type = n < 0 ? 0 : m.mtype, before = taken;
    if (type > 1 && type <= INT32_MAX && kill((pid_t)type, 0) < 0 && errno == ESRCH)
      while (msgrcv(id, &m, sizeof m.mtext, type, IPC_NOWAIT) >= 0)
        taken++;
    else if (type > 1 && type <= INT32_MAX)
      *live = true;
    // The removed ones close up behind `at`: the next message is there now.
    if (taken == before)
      at++;
  }
}

int main() {
  // 1. The signals are routed before the queue exists, and held back only
  // while the handler runs. No SA_RESTART: a signal ends whatever call the
  // server sleeps in. A lost output is seen as EPIPE from the line's write,
  // not as a SIGPIPE that would kill the server and leave its queue.
  struct sigaction sa {};
  sa.sa_handler = cleanup;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 2. No IPC_EXCL: a queue left under the key, with its requests, is reused.
  int id = msgget(SHARED_KEY, CREATE_MODE);
  if (id < 0) {
    fprintf(stderr, "qserver: msgget: %s\n", strerror(errno));
    return 1;
  }
  // A signal that came before the handler could see the queue removes it now.
  msgid = id;
  if (stop)
    cleanup(0);
  int32_t self = getpid();

  // Replies the queue had no room for, in the order of their requests:
  // waiting[first] to waiting[last - 1].
  int32_t *waiting = nullptr;
  size_t first = 0, last = 0, size = 0;
  // A reclaim that found nothing is not repeated within a second; one that
  // found only what no client will read lets the server sleep again.
  struct timespec now, next = {};
  bool hopeless = false;
  struct message m;
  const char *lost = nullptr; // the call that failed, if one did
  bool gone = false;          // and it failed on the queue

  while (!stop && lost == nullptr) {
    // 3. Replies go out in order and never wait for room: a queue full of
    // replies that nobody will read would hold the server for ever, and a
    // queue full of requests would hold it with its clients.
    while (first < last && !stop) {
      m.mtype = waiting[first];
      memcpy(m.mtext, &self, sizeof self);
      if (msgsnd(id, &m, /* msgsz */ sizeof self, IPC_NOWAIT) != 0) {
        if (!stop && errno != EAGAIN) {
          lost = "msgsnd";
          gone = true;
        }
        break;
      }

      // 4. The reply is out, then its line. write(2), not stdio: a line that
      // a signal interrupts is given up, where stdio would write it again at
      // exit and block there. Cut short by a signal, the rest is dropped.
      char line[64];
      int len = snprintf(line, sizeof line, "qserver: replied to %d\n", waiting[first++]);
      for (int done = 0; done < len;) {
        ssize_t w = write(STDOUT_FILENO, line + done, (size_t)(len - done));
        if (stop)
          break;
        if (w > 0)
          done += (int)w;
        else if (errno != EINTR) {
          lost = "write";
          break;
        }
      }
    }
    if (stop || lost != nullptr)
      break;
    if (first == last)
      first = last = 0;

    // 5. Requests only (type 1), in the order they came, first without
    // waiting. MSG_NOERROR cuts an oversized request to 256 bytes instead of
    // leaving it at the head of the queue, where it would fail every later
    // receive with E2BIG.
    ssize_t n = msgrcv(id, &m, sizeof m.mtext, /* msgtyp */ 1, MSG_NOERROR | IPC_NOWAIT);

    // 6. None there: the server sleeps for one only when no reply waits and
    // a request can come in. A queue full of replies keeps every client out,
    // and nothing would wake the server; else each request it takes makes
    // room for one message. Asked only now, as room matters only before a
    // sleep, so a busy server makes no call for it.
    if (n < 0 && errno == ENOMSG && first == last && !stop) {
      struct msqid_ds ds;
      bool full = msgctl(id, IPC_STAT, &ds) == 0 &&
                  (ds.msg_cbytes + sizeof self > ds.msg_qbytes || ds.msg_qnum >= ds.msg_qbytes);
      if (!full || hopeless)
        n = msgrcv(id, &m, sizeof m.mtext, /* msgtyp */ 1, MSG_NOERROR);
    }
    // A request taken as the queue went gets no reply: there is no queue to
    // carry it.
    if (stop)
      break;
    if (n < 0 && errno == EINTR)
      continue;

    // 7. Room is needed and no request is left to make it: the replies to
    // processes that have ended make room. Failing that, the server looks
    // again every 10 ms, as clients read their replies, while replies wait
    // or replies to live processes fill the queue; a queue full of what no
    // client will ever read leaves it to wait for requests as usual.
    if (n < 0 && errno == ENOMSG) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
        bool live;
        long k = reclaim(id, &live);
        if (k > 0) {
          fprintf(stderr, "qserver: removed %ld %s to ended processes\n", k, k == 1 ? "reply" : "replies");
          continue;
        }
        hopeless = !live;
        next = now;
        next.tv_sec++;
      }
      struct timespec pause = {/* s */ 0, /* ns */ 10000000};
      if (first < last || !hopeless)
        nanosleep(&pause, nullptr);
      continue;
    }
    // EIDRM or EINVAL: the queue was removed, and every later call would
    // fail at once.
    if (n < 0) {
      lost = "msgrcv";
      gone = true;
      break;
    }

    // A request came in: the queue is no longer what the reclaim saw.
    hopeless = false;

    // 8. A request without a whole pid gets no reply made of garbage. A type
    // must be positive, and a reply typed 1 would be read back as a request.
    int32_t pid;
    if (n < (ssize_t)sizeof pid)
      continue;
    memcpy(&pid, m.mtext, sizeof pid);
    if (pid < 2)
      continue;

    // 9. Typed with the client's pid, so only that client receives it; it
    // joins the replies that wait, behind them.
    if (last == size && first > 0) {
      memmove(waiting, waiting + first, (last - first) * sizeof *waiting);
      last -= first;
      first = 0;
    }
    if (last == size) {
      size = size ? 2 * size : 64;
      int32_t *grown = (int32_t *)realloc(waiting, size * sizeof *waiting);
      if (grown == nullptr) {
        lost = "realloc";
        break;
      }
      waiting = grown;
    }
    waiting[last++] = pid;
  }

  // 10. A signal ends the server with 0, or with 1 when the queue could not be
  // removed (another user's, open to all). A failed call ends it with 1: a
  // lost output first removes the queue, as a signal would, since a server
  // that cannot say what it does must not go on answering; a failed receive
  // or send means the queue has gone or refuses the server.
  int err = errno;
  free(waiting);
  bool signalled = stop;
  if (!signalled) {
    if (!gone)
      cleanup(0);
    fprintf(stderr, "qserver: %s: %s\n", lost, strerror(err));
  }
  if (rmerr != 0)
    fprintf(stderr, "qserver: msgctl: %s\n", strerror(rmerr));
  return signalled && rmerr == 0 ? 0 : 1;
}
