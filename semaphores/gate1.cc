// gate1: makes a set of three semaphores under key 75, sets them to 1, raises
// them by 1, 2 and 3 at once and waits until semaphore 0 is zero; gate2
// lowers it. Every caught signal removes the set and ends gate1.

#include <sys/sem.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lab.h"

static int semid = -1;
static struct sembuf v[3];
static struct sembuf p;

// The one way out, as handler and as last step. main keeps the caught
// signals blocked except while the kernel holds it in semop, so this exit()
// (and the error line) never lands inside a printf; and a second signal must
// not enter it again while it runs. The kernel lets only the set's owner or
// creator remove it: a set of another user, open to all, stays, and gate1
// says so. A set already gone (a second gate1 removed it first) is no
// failure: EINVAL says the id names nothing any more.
static void cleanup(int sig) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  int status = sig == 0 ? 0 : 128 + sig;
  if (semid >= 0 && semctl(semid, /* semnum */ 0, IPC_RMID) != 0 && errno != EINVAL && errno != EIDRM) {
    fprintf(stderr, "gate1: semctl: %s\n", strerror(errno));
    if (sig == 0)
      status = 1;
  }
  exit(status);
}

int main() {
  // 1. Route 0..19 to cleanup; 0, SIGKILL and SIGSTOP are refused silently.
  sigset_t caught, waiting;
  sigemptyset(&caught);
  for (int sig = 1; sig <= 19; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaddset(&caught, sig);
  sigprocmask(SIG_BLOCK, &caught, &waiting);
  for (int sig = 0; sig <= 19; sig++)
    signal(sig, cleanup);

  // 2. Make the set, or open one left under the key.
  semid = semget(SHARED_KEY, /* nsems */ 3, CREATE_MODE);

  // A set made elsewhere may hold more than three semaphores.
  size_t n = sem_count(semid);
  union semun arg;
  unsigned short *one = (unsigned short *)calloc(n, sizeof(unsigned short));
  unsigned short *val = (unsigned short *)calloc(n, sizeof(unsigned short));
  if (one == nullptr || val == nullptr) {
    fprintf(stderr, "gate1: calloc: %s\n", strerror(errno));
    semctl(semid, /* semnum */ 0, IPC_RMID);
    exit(1);
  }
  for (size_t i = 0; i < n; i++)
    one[i] = 1;

  // 3. All to 1; this also clears every adjustment booked on the set.
  arg.array = one;
  semctl(semid, /* semnum */ 0, SETALL, arg);

  // 4. One GETALL reads the three values at one instant: no semop of
  // another process falls between them.
  arg.array = val;
  semctl(semid, /* semnum */ 0, GETALL, arg);
  printf("sem:Начальные значения семафоров %d  %d  %d\n"_koi8, (short)val[0], (short)val[1], (short)val[2]);

  // 5. One call, three changes: nobody sees a mixture. SEM_UNDO books -1,
  // -2, -3, which the kernel applies if a signal gate1 does not catch ends it.
  v[0] = {/* sem_num */ 0, /* sem_op */ 1, SEM_UNDO};
  v[1] = {/* sem_num */ 1, /* sem_op */ 2, SEM_UNDO};
  v[2] = {/* sem_num */ 2, /* sem_op */ 3, SEM_UNDO};
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  semop(semid, v, 3);
  sigprocmask(SIG_BLOCK, &caught, nullptr);

  // 6. A gate2 started meanwhile may already have lowered semaphore 0 to 0.
  semctl(semid, /* semnum */ 0, GETALL, arg);
  printf("sem: Значения семафоров %d  %d  %d\n"_koi8, (short)val[0], (short)val[1], (short)val[2]);

  // 7. Sleep in the kernel until gate2 brings semaphore 0 to zero. A signal
  // that came while blocked is delivered as the mask opens.
  p = {/* sem_num */ 0, /* sem_op */ 0, SEM_UNDO};
  sigprocmask(SIG_SETMASK, &waiting, nullptr);
  semop(semid, &p, 1);
  sigprocmask(SIG_BLOCK, &caught, nullptr);

  // 8. Semaphore 0 shows 0, or 2 when gate2 has ended first: its exit made
  // the kernel undo its -2.
  semctl(semid, /* semnum */ 0, GETALL, arg);
  printf("gate1: Значения семафоров %d  %d  %d\n"_koi8, (short)val[0], (short)val[1], (short)val[2]);

  // 9. The normal end goes through cleanup too, so the set is removed
  // whichever way gate1 ends.
  cleanup(0);
}
