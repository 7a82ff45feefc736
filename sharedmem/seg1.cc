// seg1: makes a shared segment under key 75, maps it twice, stores its process
// id and 10 through one mapping and lists them through the other, then waits;
// seg2 reads the same words. Every caught signal removes the segment and ends seg1.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lab.h"

static int shmid = -1;

// The one way out. main keeps the caught signals blocked except while the
// kernel holds it in sigsuspend, so this exit() never lands inside a printf;
// a second caught signal (a hang-up often comes with a SIGCONT) is held off
// here so that it cannot re-enter exit().
static void cleanup(int sig) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  // The kernel destroys the segment when its last attachment goes; from now
  // on the key no longer finds it. Only the segment's owner or creator may
  // remove it: a segment of another user, open to all, stays, and seg1 says
  // so. One already gone (EINVAL: another seg1 removed it) is no failure.
  if (shmid >= 0 && shmctl(shmid, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
    fprintf(stderr, "seg1: shmctl: %s\n", strerror(errno));
  exit(128 + sig);
}

int main() {
  // 1. Route 1..22 to cleanup; SIGKILL and SIGSTOP are refused silently.
  sigset_t caught, waiting;
  sigemptyset(&caught);
  for (int sig = 1; sig <= 22; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaddset(&caught, sig);
  sigprocmask(SIG_BLOCK, &caught, &waiting);
  for (int sig = 1; sig <= 22; sig++)
    signal(sig, cleanup);

  // 2. Make the segment, or open one left under the key; a new one is all
  // zero bytes, which the readers take as "no data yet".
  shmid = shmget(SHARED_KEY, /* size */ 262144, CREATE_MODE);
  if (shmid < 0) {
    fprintf(stderr, "seg1: shmget: %s\n", strerror(errno));
    exit(1);
  }

  // 3. Two attachments of one segment: the kernel maps the same pages at two
  // addresses of its choosing.
  volatile int *addr1 = (volatile int *)shmat(shmid, nullptr, /* shmflg */ 0);
  if (addr1 == (void *)-1) {
    fprintf(stderr, "seg1: shmat: %s\n", strerror(errno));
    shmctl(shmid, IPC_RMID, nullptr);
    exit(1);
  }
  volatile int *addr2 = (volatile int *)shmat(shmid, nullptr, /* shmflg */ 0);
  if (addr2 == (void *)-1) {
    fprintf(stderr, "seg1: shmat: %s\n", strerror(errno));
    shmctl(shmid, IPC_RMID, nullptr);
    exit(1);
  }

  // 4. The two addresses differ, yet a store through one shows through the
  // other: the list below reads through addr2 what was stored through addr1.
  printf("seg1:shmid=%d addr1=%" PRIxPTR " addr2=%" PRIxPTR "\n", shmid, (uintptr_t)addr1, (uintptr_t)addr2);

  // 5. Word 0 is what seg2 waits for, so it goes first; volatile keeps the
  // compiler from swapping the two stores.
  addr1[0] = getpid();
  addr1[1] = 10;

  // 6. An opened segment may be larger than asked for, or filled by another
  // program with no zero word: the kernel's size bounds the list.
  struct shmid_ds ds {};
  ds.shm_segsz = 262144;
  shmctl(shmid, IPC_STAT, &ds);
  size_t n = ds.shm_segsz / sizeof(int);
  int w;
  for (size_t i = 0; i < n && (w = addr2[i]) != 0; i++)
    printf("seg1: адрес-%" PRIxPTR "\tзначение-%d\n"_koi8, (uintptr_t)&addr2[i + 1], w);

  // 7. sigsuspend opens the mask and sleeps in one step, so a signal that
  // came while blocked is taken now rather than missed; only cleanup ends it.
  for (;;)
    sigsuspend(&waiting);
}
