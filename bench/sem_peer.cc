// sem_peer: gate2's semaphore calls and nothing else, no line printed: with
// sem_owner, the floor of the rendezvous end to end.

#include <sys/sem.h>

#include "lab.h"

int main() {
  int semid = semget(SHARED_KEY, /* nsems */ 3, OPEN_MODE);
  (void)sem_count(semid);
  unsigned short val[3];
  union semun arg;
  arg.array = val;
  semctl(semid, /* semnum */ 0, GETALL, arg);
  struct sembuf v = {0, -2, SEM_UNDO};
  semop(semid, &v, 1);
  semctl(semid, /* semnum */ 0, GETALL, arg);
  v = {0, 0, SEM_UNDO};
  semop(semid, &v, 1);
  return 0;
}
