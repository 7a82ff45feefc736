// forkcopy: copies a file into another with a parent and a child that share
// one read offset in the source and one write offset in the target, so the
// order of the bytes in the target shows how the two interleaved.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int fdrd, fdwt;
static char c;

// One byte per read and per write: the kernel moves each open file's offset
// with the transfer in one step, so each byte is read by exactly one of the
// two processes and lands in a place no other byte takes. Returns the
// process's exit status: 1 when a read or a write failed.
static int rdwrt() {
  ssize_t n;
  while ((n = read(fdrd, &c, 1)) == 1)
    if (write(fdwt, &c, 1) != 1)
      return 1;
  return n == 0 ? 0 : 1;
}

int main(int argc, char *argv[]) {
  // 1. A wrong usage ends with status 1 before any file is touched.
  if (argc != 3)
    exit(1);

  // 2. The source first: one that cannot be opened leaves the target as it
  // is.
  fdrd = open(argv[1], O_RDONLY);
  if (fdrd == -1)
    exit(1);

  // creat truncates before anything is read: when the target is the very
  // file just opened (another name, a link), the copy would empty it; and a
  // directory opens for reading but fails its first read, after the target
  // is already gone.
  struct stat src, dst;
  if (fstat(fdrd, &src) == 0 &&
      (S_ISDIR(src.st_mode) || (stat(argv[2], &dst) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)))
    exit(1);

  // 3. creat truncates a target that exists, and makes one that does not
  // with 0666 through the umask.
  fdwt = creat(argv[2], 0666);
  if (fdwt == -1)
    exit(1);

  // 4. The child inherits both descriptors, and with them the two open file
  // descriptions and their offsets: from here on there is one of each.
  pid_t pid = fork();

  // 5. Both copy, racing for each byte through the shared offsets.
  int st = rdwrt();

  // 6. The child may still hold its last byte when the parent's read meets
  // the end; waiting lets the shell see a status only once the target is
  // complete, and it carries the child's failure too.
  if (pid > 0) {
    int cst;
    if (waitpid(pid, &cst, 0) != pid || !WIFEXITED(cst) || WEXITSTATUS(cst) != 0)
      st = 1;
  }
  exit(st);
}
