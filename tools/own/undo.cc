// undo: raises a semaphore under the key 5678 by 1 with SEM_UNDO, prints
// it, and ends: the kernel takes the 1 back as it ends.

#include <sys/ipc.h>
#include <sys/sem.h>

#include <stdio.h>

int main() {
  int semid = semget(/* key */ 5678, /* nsems */ 1, IPC_CREAT | 0600);
  struct sembuf up = {/* sem_num */ 0, /* sem_op */ 1, SEM_UNDO};
  semop(semid, &up, 1);
  printf("undo: raised to %d\n", semctl(semid, 0, GETVAL));
  return 0;
}
