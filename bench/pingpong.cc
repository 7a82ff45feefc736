// pingpong: two processes that talk a lot. `pingpong MECH N` forks, and
// parent and child pass a token back and forth N times over MECH: "sem" (a
// semaphore each, raised by one and lowered by the other), "msg" (one queue,
// a message type each way), "pipe" (a pipe each way, as the two sides of a
// shell pipeline: each writes to its standard output, reads its standard
// input) or "signal" (SIGUSR1 each way, caught in sigsuspend). What a tracer
// costs on programs like these is what the benchmark measures.

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int semid, msqid;
static pid_t peer;

struct token {
  long mtype;
  char mtext[1];
};

static void on_usr1(int) {}

// A call that failed ends both sides, this one with status 1 (the other
// would wait for its token for ever): a set or a queue that could not be
// made must not pass for a quick run.
static void must(bool ok) {
  if (ok)
    return;
  if (peer > 0)
    kill(peer, SIGKILL);
  _exit(1);
}

// One half of an exchange: passes the token to the other side (`me` is 0 for
// the parent, 1 for the child), then waits for it to come back.
static void pass(const char *mech, int me, sigset_t *waiting) {
  if (strcmp(mech, "sem") == 0) {
    struct sembuf up = {static_cast<unsigned short>(1 - me), 1, 0}, down = {static_cast<unsigned short>(me), -1, 0};
    must(semop(semid, &up, 1) == 0);
    must(semop(semid, &down, 1) == 0);
  } else if (strcmp(mech, "msg") == 0) {
    struct token t = {2 - me, {'x'}}; // type 2 to the child, 1 to the parent
    must(msgsnd(msqid, &t, sizeof t.mtext, 0) == 0);
    must(msgrcv(msqid, &t, sizeof t.mtext, 1 + me, 0) >= 0);
  } else if (strcmp(mech, "pipe") == 0) {
    char c = 'x';
    must(write(1, &c, 1) == 1);
    must(read(0, &c, 1) == 1);
  } else {
    must(kill(peer, SIGUSR1) == 0);
    sigsuspend(waiting);
  }
}

int main(int argc, char *argv[]) {
  if (argc < 3)
    return 2;
  const char *mech = argv[1];
  long n = strtol(argv[2], nullptr, 10);
  // Each side's pipe: the parent's end of one is the child's end of the other.
  int to_child[2] = {-1, -1}, to_parent[2] = {-1, -1};
  if (strcmp(mech, "sem") == 0)
    must((semid = semget(IPC_PRIVATE, /* nsems */ 2, 0600)) >= 0);
  else if (strcmp(mech, "msg") == 0)
    must((msqid = msgget(IPC_PRIVATE, 0600)) >= 0);
  else if (strcmp(mech, "pipe") == 0 && (pipe(to_child) != 0 || pipe(to_parent) != 0))
    return 1;
  // Blocked but while in sigsuspend, so that a signal cannot come between
  // the kill and the wait and be lost.
  sigset_t usr1, waiting;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &waiting);
  sigdelset(&waiting, SIGUSR1);
  signal(SIGUSR1, on_usr1);

  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0)
    return 1;
  int me = child == 0 ? 1 : 0;
  peer = child == 0 ? parent : child;
  if (strcmp(mech, "pipe") == 0) {
    dup2(me ? to_child[0] : to_parent[0], 0);
    dup2(me ? to_parent[1] : to_child[1], 1);
    close(to_child[0]);
    close(to_child[1]);
    close(to_parent[0]);
    close(to_parent[1]);
  }
  // The child waits for the first token, then passes each one back.
  if (me == 1) {
    struct token t;
    char c;
    if (strcmp(mech, "sem") == 0) {
      struct sembuf down = {1, -1, 0};
      must(semop(semid, &down, 1) == 0);
    } else if (strcmp(mech, "msg") == 0) {
      must(msgrcv(msqid, &t, sizeof t.mtext, 2, 0) >= 0);
    } else if (strcmp(mech, "pipe") == 0) {
      must(read(0, &c, 1) == 1);
    } else {
      sigsuspend(&waiting);
    }
    for (long i = 1; i < n; i++)
      pass(mech, me, &waiting);
    // The last token back, without waiting for another.
    if (strcmp(mech, "sem") == 0) {
      struct sembuf up = {0, 1, 0};
      must(semop(semid, &up, 1) == 0);
    } else if (strcmp(mech, "msg") == 0) {
      t = {1, {'x'}};
      must(msgsnd(msqid, &t, sizeof t.mtext, 0) == 0);
    } else if (strcmp(mech, "pipe") == 0) {
      must(write(1, &c, 1) == 1);
    } else {
      must(kill(parent, SIGUSR1) == 0);
    }
    _exit(0);
  }
  for (long i = 0; i < n; i++)
    pass(mech, me, &waiting);
  int ws = 0;
  waitpid(child, &ws, 0);
  if (strcmp(mech, "sem") == 0)
    semctl(semid, 0, IPC_RMID);
  else if (strcmp(mech, "msg") == 0)
    msgctl(msqid, IPC_RMID, nullptr);
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? 0 : 1;
}
