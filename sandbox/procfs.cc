// What /proc says of a process. See procfs.h.

#include "procfs.h"

#include <sys/syscall.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace sandbox {

std::string read_file(const std::string &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return bytes;
  char chunk[65536];
  // Files in /proc report a size of 0, so the loop reads until read returns 0. Any error but EINTR
  // ends it and keeps the bytes gathered so far.
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

std::string proc_path(pid_t pid, const std::string &name) { return "/proc/" + std::to_string(pid) + "/" + name; }

std::optional<proc_stat> stat_of(pid_t pid) {
  // The command name may itself hold blanks and parentheses: the fields
  // begin after the last ')'.
  std::string s = read_file(proc_path(pid, "stat"));
  // For "42 (a) b) S 1 42" the first '(' and the last ") " give the name "a) b" and the state 'S'.
  // An empty read, as from a process that is gone, finds neither and yields nullopt.
  size_t open = s.find('('), close = s.rfind(") ");
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= s.size())
    return std::nullopt;
  proc_stat st;
  st.name = s.substr(open + 1, close - open - 1);
  st.state = s[close + 2];
  // Four zeros fill places 0 to 3, so the first number after the state letter, the parent, lands
  // at index 4, its field number.
  st.numbers.assign(4, 0);
  const char *p = s.c_str() + close + 3;
  for (;;) {
    char *end;
    // A value too large for long long saturates, but its digits are still consumed, so the later
    // fields keep their places.
    long long x = strtoll(p, &end, 10);
    if (end == p)
      break;
    st.numbers.push_back(x);
    p = end;
  }
  return st;
}

char state_of(pid_t pid) {
  auto st = stat_of(pid);
  return st ? st->state : '\0';
}

bool alive(pid_t pid) {
  auto st = stat_of(pid);
  return st && !st->gone();
}

pid_t parent_of(pid_t pid) {
  auto st = stat_of(pid);
  return st ? st->parent() : 0;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> v;
  // The thread id here is the pid, so only children listed under the main thread are found.
  std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (const char *p = s.c_str();;) {
    char *end;
    long k = strtol(p, &end, 10);
    if (end == p)
      break;
    v.push_back(static_cast<pid_t>(k));
    p = end;
  }
  return v;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> v;
  DIR *d = opendir("/proc");
  for (struct dirent *e; d && (e = readdir(d));) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    // The whole name must be a positive number: "self" gives 0 and is passed over, as are the
    // other entries that are not processes.
    if (pid > 0 && *end == '\0')
      v.push_back(static_cast<pid_t>(pid));
  }
  if (d)
    closedir(d);
  return v;
}

long syscall_of(pid_t pid) {
  std::string s = read_file(proc_path(pid, "syscall"));
  // The text begins with the call number in decimal, followed by its arguments. A process blocked
  // outside any system call has -1 there, which strtol returns as it stands.
  if (s.empty() || s.starts_with("running"))
    return -1;
  return strtol(s.c_str(), nullptr, 10);
}

// Numbers differ between architectures and some calls are absent on a few, hence the #ifdef
// guards. A call added here without one must exist wherever this is built.
const char *call_name(long nr) {
  static const struct {
    long nr;
    const char *name;
  } calls[] = {
#ifdef SYS_semop
      {SYS_semop, "semop"},
#endif
#ifdef SYS_semtimedop
      {SYS_semtimedop, "semop"},
#endif
#ifdef SYS_semtimedop_time64
      {SYS_semtimedop_time64, "semop"},
#endif
#ifdef SYS_msgrcv
      {SYS_msgrcv, "msgrcv"},
#endif
#ifdef SYS_msgsnd
      {SYS_msgsnd, "msgsnd"},
#endif
#ifdef SYS_open
      {SYS_open, "open"},
#endif
      {SYS_openat, "open"},
      {SYS_rt_sigsuspend, "sigsuspend"},
#ifdef SYS_pause
      {SYS_pause, "pause"},
#endif
      {SYS_nanosleep, "sleep"},
      {SYS_clock_nanosleep, "sleep"},
#ifdef SYS_clock_nanosleep_time64
      {SYS_clock_nanosleep_time64, "sleep"},
#endif
      {SYS_wait4, "wait"},
      {SYS_waitid, "wait"},
      {SYS_read, "read"},
      {SYS_write, "write"},
  };
  for (const auto &c : calls)
    if (c.nr == nr)
      return c.name;
  return nullptr;
}

namespace {

// The value of `name` among the "Name:\tvalue" lines of a status file.
std::optional<std::string> field_in(const std::string &s, const std::string &name) {
  // The colon makes the match a whole name, and comparing only at the start of a line keeps "Pid"
  // from matching within "PPid:".
  std::string head = name + ":";
  for (size_t at = 0; at < s.size();) {
    size_t nl = s.find('\n', at);
    size_t end = nl == std::string::npos ? s.size() : nl;
    if (s.compare(at, head.size(), head) == 0) {
      // With nothing but blanks up to the end of the text the search gives npos; min brings it
      // back to end, and the value is "".
      size_t from = std::min(s.find_first_not_of(" \t", at + head.size()), end);
      size_t to = end;
      while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t'))
        to--;
      return s.substr(from, to - from);
    }
    at = end + 1;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> status_field(pid_t pid, const std::string &name) {
  return field_in(read_file(proc_path(pid, "status")), name);
}

std::optional<signal_masks> signals_of(pid_t pid) {
  // One read serves all five masks, so they come from the same text rather than from five moments.
  // If the process is gone the text is empty, the first lookup fails and the result is nullopt.
  std::string s = read_file(proc_path(pid, "status"));
  signal_masks m;
  const std::pair<const char *, uint64_t *> fields[] = {{"SigPnd", &m.pending},
                                                        {"ShdPnd", &m.shared_pending},
                                                        {"SigBlk", &m.blocked},
                                                        {"SigIgn", &m.ignored},
                                                        {"SigCgt", &m.caught}};
  // Each mask is hexadecimal without a prefix, hence base 16. A mask ending in 2 has bit 1 set,
  // which is signal 2, SIGINT. One missing field discards the whole result, so a caller never sees
  // a mask left at 0 for want of its line.
  for (const auto &[name, mask] : fields) {
    auto value = field_in(s, name);
    if (!value)
      return std::nullopt;
    *mask = strtoull(value->c_str(), nullptr, 16);
  }
  return m;
}

} // namespace sandbox
