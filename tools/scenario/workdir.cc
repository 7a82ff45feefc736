// See workdir.h.

#include "workdir.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Made in a working directory once it is locked: a directory without it
// is a run's that has not locked it yet, or another program's.
static const char mark[] = ".scenario-run";

std::string temporary_directory() {
  const char *tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

int lock_working_directory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  int m = -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (m = openat(fd, mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0) {
    close(fd);
    return -1;
  }
  close(m);
  return fd;
}

// Empties the directory `fd` names of its links and files, unlinked, never
// followed. A run makes no directory in it: one found there stays, and so
// does the directory.
static void empty_directory(int fd) {
  DIR *d = fdopendir(dup(fd));
  if (!d)
    return;
  for (struct dirent *e; (e = readdir(d));) {
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}

std::vector<std::string> remove_left_directories() {
  std::vector<std::string> removed;
  std::string tmp = temporary_directory();
  int top = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0)
    return removed;
  DIR *d = fdopendir(dup(top));
  for (struct dirent *e; d && (e = readdir(d));) {
    if (strncmp(e->d_name, "scenario-", 9) != 0)
      continue;
    struct stat st, opened;
    if (fstatat(top, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;
    int fd = openat(top, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      continue;
    // The very directory looked at, marked, and held by no run.
    bool left = fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
                faccessat(fd, mark, F_OK, AT_SYMLINK_NOFOLLOW) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (left) {
      empty_directory(fd);
      if (unlinkat(top, e->d_name, AT_REMOVEDIR) == 0)
        removed.push_back(tmp + "/" + e->d_name);
    }
    close(fd);
  }
  if (d)
    closedir(d);
  close(top);
  return removed;
}
