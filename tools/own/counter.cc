// counter: adds 1 to a counter in a shared memory segment under the key
// 1234 (made by the first run), and prints it; "counter remove" removes it.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char *argv[]) {
  int shmid = shmget(/* key */ 1234, sizeof(int), IPC_CREAT | 0600);
  if (argc > 1 && strcmp(argv[1], "remove") == 0) {
    shmctl(shmid, IPC_RMID, nullptr);
    printf("counter: removed\n");
    return 0;
  }
  int *count = static_cast<int *>(shmat(shmid, nullptr, 0));
  // A new segment is zero-filled: the first run counts 1.
  *count += 1;
  printf("counter: %d\n", *count);
  shmdt(count);
  return 0;
}
