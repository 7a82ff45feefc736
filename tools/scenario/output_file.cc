// See output_file.h.

#include "output_file.h"

#include <sys/stat.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Replaces a file by writing a sibling and renaming it over the target. can_replace is a cheap
// check of the directory that creates nothing; replace_file does the work and reports its own
// failures, so it does not depend on the check having been made. Both leave the system's error
// text in `why` when they return false. The directory is worked out from the text of the path
// alone: "page.html" gives ".", "/page.html" gives "/", "out/page.html" gives "out".
static std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool can_replace(const std::string &path, std::string &why) {
  struct stat st;
  // lstat looks at a link itself, so a link to a directory is not refused here. A path that does
  // not exist yet passes too, as only its directory matters then.
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    why = strerror(EISDIR);
    return false;
  }
  if (access(directory_of(path).c_str(), W_OK | X_OK) != 0) {
    why = strerror(errno);
    return false;
  }
  return true;
}

bool replace_file(const std::string &path, const std::string &bytes, std::string &why) {
  // The new name is in the target's own directory, so the rename stays within one file system;
  // mkstemp fills in the X's in place.
  std::string name = path + ".XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  // mkstemp makes it 0600; a page is read as any file the user makes.
  mode_t mask = umask(0);
  // umask can only be read by setting it, so the old value is put back at once.
  umask(mask);
  // With a umask of 022, 0666 & ~022 gives 0644.
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  // write may take only part of the bytes, so `done` moves on by what it took. An interrupted call
  // (EINTR) leaves `done` as it was and the same bytes are tried again.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  // Kept before close, which may set errno itself and hide why a write or fsync failed.
  int error = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.c_str(), path.c_str()) == 0)
    return true;
  // If `ok` still holds here, only the rename has failed, and errno is its own.
  why = strerror(ok ? errno : error);
  unlink(name.c_str());
  return false;
}
