// fifomake: makes the named pipe "fifo" in the working directory, for
// fifowrite1 and fifowrite2 and any reader to meet in. Prints nothing.

#include <sys/stat.h>

int main() {
  // 1. The kernel takes the permission bits through the umask, as for any
  // new file. An existing "fifo", of whatever type, makes the call fail with
  // EEXIST and stays as it is.
  mknod("fifo", S_IFIFO | 0777, /* dev */ 0);

  // 2. The pipe outlives the process: it is a name in the directory, and
  // stays there until someone removes it.
  return 0;
}
