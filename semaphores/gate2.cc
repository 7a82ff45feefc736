// gate2: opens gate1's semaphore set, lowers semaphore 0 by 2, which releases
// gate1, and waits for zero; the kernel gives the 2 back when gate2 ends.

#include <sys/sem.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lab.h"

static int semid = -1;
static struct sembuf v;

int main() {
  // 1. Open only: without IPC_CREAT no set is made when gate1 is absent.
  semid = semget(SHARED_KEY, /* nsems */ 3, OPEN_MODE);

  // GETALL fills every semaphore of the set, which may hold more than three.
  size_t n = sem_count(semid);
  union semun arg;
  unsigned short *val = (unsigned short *)calloc(n, sizeof(unsigned short));
  if (val == nullptr) {
    fprintf(stderr, "gate2: calloc: %s\n", strerror(errno));
    return 1;
  }
  arg.array = val;

  // 2. What gate1 has made of the set so far: 2, 3, 4 once it has raised
  // it.
  semctl(semid, /* semnum */ 0, GETALL, arg);
  printf("gate2: Значения семафоров %d  %d  %d\n"_koi8, (short)val[0], (short)val[1], (short)val[2]);

  // 3. Waits while semaphore 0 is below 2; SEM_UNDO books the 2 back.
  v = {/* sem_num */ 0, /* sem_op */ -2, SEM_UNDO};
  semop(semid, &v, 1);

  // 4. Semaphore 0 is 0 now, which ends gate1's wait for zero.
  semctl(semid, /* semnum */ 0, GETALL, arg);
  printf("gate2: Значения семафоров %d  %d  %d\n"_koi8, (short)val[0], (short)val[1], (short)val[2]);

  // 5. Holds at once when only gate1 was waiting.
  v = {/* sem_num */ 0, /* sem_op */ 0, SEM_UNDO};
  semop(semid, &v, 1);

  // 6. On exit the kernel applies the booked +2, if the set still exists.
  free(val);
  return 0;
}
