// seg2: waits, at the lowest priority, for seg1's shared segment under key 75
// and for the words seg1 stores in it, lists them and sends seg1 a hang-up.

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

// Whether process `pid` has this very segment attached. Each attachment is a
// line of /proc/PID/maps naming a file /SYSV<key> whose inode number is the
// segment's id. Ids are counted per IPC namespace, so the process must also
// be in seg2's own one. A process that seg2 may not inspect (another user's,
// unless seg2 runs as root) counts as not attached.
static bool attached(pid_t pid) {
  char path[64], ours[64] = "", theirs[64] = "";
  snprintf(path, sizeof path, "/proc/%d/ns/ipc", pid);
  if (readlink("/proc/self/ns/ipc", ours, sizeof ours - 1) <= 0 || readlink(path, theirs, sizeof theirs - 1) <= 0 ||
      strcmp(ours, theirs) != 0)
    return false;
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  // getline: a line is read whole, however long the file name in it. The
  // fields: addresses, permissions, offset, device, inode, file name.
  char id[16], inode[32];
  snprintf(id, sizeof id, "%d", shmid);
  char *line = nullptr;
  size_t room = 0;
  bool found = false;
  while (!found && getline(&line, &room, f) > 0) {
    int name = -1;
    if (sscanf(line, "%*s %*s %*s %*s %31s %n", inode, &name) == 1 && name > 0 && strcmp(inode, id) == 0 &&
        strncmp(line + name, "/SYSV", 5) == 0)
      found = true;
  }
  free(line);
  fclose(f);
  return found;
}

int main() {
  // 1. The kernel caps the nice value at 19: the two busy waits below then
  // take only the time that nothing else wants.
  [[maybe_unused]] int prio = nice(39);

  // 2. Without IPC_CREAT the call fails until seg1 has made the segment; a
  // segment under the key that is too small or closed to us fails every time.
  do
    shmid = shmget(SHARED_KEY, /* size */ 32768, OPEN_MODE);
  while (shmid < 0);

  // 3. The attachment maps the whole segment, not just the 32768 bytes asked for.
  volatile int *addr = (volatile int *)shmat(shmid, nullptr, /* shmflg */ 0);
  if (addr == (void *)-1) {
    fprintf(stderr, "seg2: shmat: %s\n", strerror(errno));
    return 1;
  }

  // 4. The segment's address in this process, of the kernel's choosing: it
  // need not be seg1's, though the pages are the same.
  printf("seg2: shmid=%d адрес=%" PRIxPTR " \n"_koi8, shmid, (uintptr_t)addr);

  // 5. seg1 writes the page from another process: volatile makes each test
  // read the shared word anew instead of a copy held in a register.
  while (addr[0] == 0)
    continue;

  // 6. A segment that some other program filled may hold no zero word: the
  // kernel's size bounds the list.
  struct shmid_ds ds {};
  bool known = shmctl(shmid, IPC_STAT, &ds) == 0;
  if (!known)
    ds.shm_segsz = 32768;
  size_t n = ds.shm_segsz / sizeof(int);
  int w;
  for (size_t i = 0; i < n && (w = addr[i]) != 0; i++)
    printf("seg2: адрес-%" PRIxPTR "\tзначение-%d\n"_koi8, (uintptr_t)&addr[i + 1], w);

  // 7. Word 0 names seg1. Any writer of the segment chooses it, so it is
  // believed only from a segment that our own uid made and owns, and only as
  // one process: 0 or a negative number would reach a whole process group,
  // or with -1 every process we may signal; 1 is init. And only a process
  // that has this segment attached is seg1: the id of a seg1 that was killed
  // may since belong to any other process.
  pid_t pid = addr[0];
  uid_t me = geteuid();
  if (pid > 1 && pid != getpid() && known && ds.shm_perm.uid == me && ds.shm_perm.cuid == me && attached(pid))
    kill(pid, SIGHUP);

  // Returning, not dying by a signal, lets exit flush redirected output.
  return 0;
}
