// twothreads: a thread waits on a semaphore of a set made under IPC_PRIVATE
// until the main thread, told to by a line typed on its terminal, raises it.

#include <sys/ipc.h>
#include <sys/sem.h>

#include <pthread.h>
#include <stdio.h>

static int semid;

static void *waiter(void *) {
  struct sembuf down = {/* sem_num */ 0, /* sem_op */ -1, 0};
  // The set starts at 0: this semop sleeps until main raises it.
  semop(semid, &down, 1);
  printf("thread: the semaphore was raised\n");
  return nullptr;
}

int main() {
  semid = semget(IPC_PRIVATE, 1, 0600);
  pthread_t t;
  pthread_create(&t, nullptr, waiter, nullptr);
  printf("main: type a line to raise the semaphore\n");
  char line[80];
  if (fgets(line, sizeof line, stdin)) {
    struct sembuf up = {0, 1, 0};
    semop(semid, &up, 1);
  }
  pthread_join(t, nullptr);
  semctl(semid, /* semnum */ 0, IPC_RMID);
  printf("main: done\n");
  return 0;
}
