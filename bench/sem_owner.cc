// sem_owner: gate1's semaphore calls and nothing else, no signal routed and
// no line printed: with sem_peer, the floor of the rendezvous end to end.

#include <sys/sem.h>

#include "lab.h"

int main() {
  int semid = semget(SHARED_KEY, /* nsems */ 3, CREATE_MODE);
  (void)sem_count(semid);
  unsigned short one[3] = {1, 1, 1};
  unsigned short val[3];
  union semun arg;
  arg.array = one;
  semctl(semid, /* semnum */ 0, SETALL, arg);
  arg.array = val;
  semctl(semid, /* semnum */ 0, GETALL, arg);
  struct sembuf v[3] = {{0, 1, SEM_UNDO}, {1, 2, SEM_UNDO}, {2, 3, SEM_UNDO}};
  semop(semid, v, 3);
  semctl(semid, /* semnum */ 0, GETALL, arg);
  struct sembuf p = {0, 0, SEM_UNDO};
  semop(semid, &p, 1);
  semctl(semid, /* semnum */ 0, GETALL, arg);
  semctl(semid, /* semnum */ 0, IPC_RMID);
  return 0;
}
