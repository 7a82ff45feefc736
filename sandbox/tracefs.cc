// The kernel's own record. See tracefs.h.

#include "tracefs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

namespace sandbox::tracefs {

namespace {

// Records what chosen processes do through a tracefs instance of its own, and turns the kernel's
// text into records. The order is make, which sets the instance up with recording off, then calls
// for an optional filter, follow to start, drain as often as wanted, take for the last events, and
// finish. The `instance` carries the state between them: mount point, directory, open pipe and an
// unfinished line. A failed make can leave a mount or a directory behind, so finish is needed then
// too.
constexpr long tracefs_magic = 0x74726163; // TRACEFS_MAGIC

// Directories under events/, switched on by make and off by finish. An event added here needs its
// own branch in parse, which otherwise accepts the line with just the pid and time filled in.
const char *const events[] = {
    "raw_syscalls/sys_enter",   "raw_syscalls/sys_exit",    "sched/sched_switch",    "sched/sched_process_fork",
    "sched/sched_process_exec", "sched/sched_process_exit", "signal/signal_deliver",
};

// Asks the directory itself, since an entry in the mount table may be covered by a later mount.
bool is_tracefs(const std::string &dir) {
  struct statfs st {};
  return statfs(dir.c_str(), &st) == 0 && st.f_type == tracefs_magic;
}

// Sends the text in one write, because the kernel takes each write to a control file as a whole
// command. Without O_CREAT a missing control file is an error. The message is built before close,
// which could change errno.
bool put(const std::string &file, const std::string &text, std::string &why, int mode = O_TRUNC) {
  int fd = open(file.c_str(), O_WRONLY | mode | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok)
    why = file + ": " + strerror(errno);
  if (fd >= 0)
    close(fd);
  return ok;
}

// Where a tracefs is, mounting one on a directory of its own when none is.
bool find_mount(instance &in, std::string &why) {
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, dir, type, rest;
  while (mounts >> dev >> dir >> type && std::getline(mounts, rest))
    if (type == "tracefs" && is_tracefs(dir)) {
      in.mount = dir;
      return true;
    }
  char tmpl[] = "/tmp/tracefs.XXXXXX";
  if (!mkdtemp(tmpl)) {
    why = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  if (mount("nodev", tmpl, "tracefs", 0, nullptr) != 0) {
    why = std::string("mount -t tracefs: ") + strerror(errno);
    rmdir(tmpl);
    return false;
  }
  in.mount = tmpl;
  // finish unmounts on this flag; a tracefs found in the table above does not set it and stays
  // mounted.
  in.mounted = true;
  return true;
}

// "key=VALUE ..." in an event's text: the number after " key=".
long field(const std::string &body, const char *key) {
  std::string k = std::string(key) + "=";
  size_t at = 0;
  for (;;) {
    at = body.find(k, at);
    if (at == std::string::npos)
      return 0;
    if (at == 0 || body[at - 1] == ' ')
      break;
    at += k.size();
  }
  return strtol(body.c_str() + at + k.size(), nullptr, 10);
}

// Instances named "ipclab-PID-N" whose process is gone: left by a run
// killed before its `finish`, they would go on recording every system call
// of the machine (each call pays for them), so the next run removes them.
void sweep(const std::string &instances) {
  DIR *d = opendir(instances.c_str());
  if (!d)
    return;
  while (const dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "ipclab-", 7) != 0)
      continue;
    char *end = nullptr;
    long pid = strtol(e->d_name + 7, &end, 10);
    // Signal 0 sends nothing and just tests for the process. From "ipclab-812-0" the pid is 812;
    // ESRCH means it is gone, while EPERM means it lives under another user, so its instance
    // stays.
    bool gone = pid > 0 && *end == '-' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (gone)
      rmdir((instances + "/" + e->d_name).c_str());
  }
  closedir(d);
}

} // namespace

std::string unavailable() {
  if (geteuid() != 0)
    return "the kernel's trace needs root";
  instance in;
  std::string why;
  if (!find_mount(in, why))
    return "no tracefs: " + why;
  bool ok = access((in.mount + "/instances").c_str(), W_OK) == 0;
  // No instance directory was made, so this undoes at most the mount find_mount made. The access
  // check has to come before it.
  finish(in);
  return ok ? "" : "tracefs has no writable instances/";
}

bool make(instance &in, const std::string &name, std::string &why) {
  if (!find_mount(in, why))
    return false;
  sweep(in.mount + "/instances");
  in.dir = in.mount + "/instances/" + name;
  if (mkdir(in.dir.c_str(), 0700) != 0) {
    why = in.dir + ": " + strerror(errno);
    // The directory may belong to someone else (EEXIST), and finish would switch off and remove
    // whatever `dir` names.
    in.dir.clear();
    return false;
  }
  const std::string &d = in.dir;
  // Recording goes off first, so nothing is kept while the events are being enabled. The "mono"
  // clock is CLOCK_MONOTONIC, so times compare with a program's own readings; event-fork makes
  // children of a followed process followed too. The buffer size is per processor.
  if (!put(d + "/tracing_on", "0", why) || !put(d + "/trace_clock", "mono", why) ||
      !put(d + "/buffer_size_kb", "4096", why) || !put(d + "/options/event-fork", "1", why))
    return false;
  for (const char *e : events)
    if (!put(d + "/events/" + e + "/enable", "1", why))
      return false;
  return true;
}

bool calls(instance &in, const std::string &filter, std::string &why) {
  // Writing "0" clears a filter. The file covers both sys_enter and sys_exit, so one expression
  // such as "id == 61" holds for both.
  return put(in.dir + "/events/raw_syscalls/filter", filter.empty() ? "0" : filter, why);
}

// The pid goes in before recording starts: with an empty set_event_pid the instance would record
// every process.
bool follow(instance &in, pid_t pid, std::string &why) {
  // Without O_TRUNC the pid joins those followed already.
  return put(in.dir + "/set_event_pid", std::to_string(pid), why, O_APPEND) && put(in.dir + "/tracing_on", "1", why);
}

// Reads until the pipe has nothing more for now, without waiting. Lost events make the result
// false, but reading goes on and `out` still gets the records that did arrive.
bool drain(instance &in, std::vector<record> &out, std::string &why, std::vector<std::string> *lines) {
  // trace_pipe hands each event over once, in time order, and frees its
  // room; the trace file would show the whole buffer again at each read.
  if (in.pipe < 0)
    in.pipe = open((in.dir + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in.pipe < 0) {
    why = in.dir + "/trace_pipe: " + strerror(errno);
    return false;
  }
  char buf[1 << 16];
  bool lost = false;
  for (;;) {
    ssize_t n = read(in.pipe, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno != EAGAIN) {
      why = in.dir + "/trace_pipe: " + strerror(errno);
      return false;
    }
    if (n <= 0)
      break;
    // A read may end in the middle of a line. The tail stays in `part`, across calls too, until
    // the rest of the line arrives.
    in.part.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = in.part.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string line = in.part.substr(from, nl - from);
      // "CPU:3 [LOST 120 EVENTS]": the buffer was full before it was read.
      if (line.find("[LOST") != std::string::npos && !lost) {
        why = "the kernel's record lost events: " + line;
        lost = true;
      }
      record r;
      if (parse(line, r)) {
        out.push_back(r);
        if (lines)
          lines->push_back(line);
      }
    }
    in.part.erase(0, from);
  }
  return !lost;
}

bool take(instance &in, std::vector<record> &out, std::string &why, std::vector<std::string> *lines) {
  // Recording stops first; otherwise running processes could keep adding events and the drain
  // might not reach an end.
  if (!put(in.dir + "/tracing_on", "0", why) || !drain(in, out, why, lines))
    return false;
  // Events overwritten before any read came (each processor's count).
  DIR *d = opendir((in.dir + "/per_cpu").c_str());
  if (!d) {
    why = in.dir + "/per_cpu: " + strerror(errno);
    return false;
  }
  long overrun = 0;
  while (const dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "cpu", 3) != 0)
      continue;
    std::ifstream stats(in.dir + "/per_cpu/" + e->d_name + "/stats");
    // Matches at the start of the line, so "commit overrun: " is not counted; the number begins
    // after the 9 characters of "overrun: ".
    for (std::string line; std::getline(stats, line);)
      if (line.rfind("overrun: ", 0) == 0)
        overrun += strtol(line.c_str() + 9, nullptr, 10);
  }
  closedir(d);
  if (overrun > 0) {
    why = "the kernel's record lost " + std::to_string(overrun) + " events (a buffer was full)";
    return false;
  }
  return true;
}

// Undoes make in reverse. The pipe is closed first because an open file keeps the instance busy
// and its rmdir would fail. Errors are dropped so that the later steps still run, and the cleared
// fields make a second call harmless.
void finish(instance &in) {
  if (in.pipe >= 0) {
    close(in.pipe);
    in.pipe = -1;
  }
  if (!in.dir.empty()) {
    std::string why;
    put(in.dir + "/tracing_on", "0", why);
    for (const char *e : events)
      put(in.dir + "/events/" + e + "/enable", "0", why);
    rmdir(in.dir.c_str());
    in.dir.clear();
  }
  if (in.mounted) {
    umount2(in.mount.c_str(), MNT_DETACH);
    rmdir(in.mount.c_str());
    in.mounted = false;
  }
}

bool parse(const std::string &line, record &r) {
  // "          <comm>-<pid> [<cpu>] <flags> <secs>.<usecs>: <event>: <text>"
  // The comm may hold anything: the fields are found from the CPU's brackets.
  if (line.empty() || line[0] == '#')
    return false;
  size_t cpu = line.find("] ");
  size_t open_b = cpu == std::string::npos ? cpu : line.rfind(" [", cpu);
  if (open_b == std::string::npos)
    return false;
  // The last dash before the brackets, as a comm may contain dashes: "my-tool-812 [003]" gives
  // 812.
  size_t dash = line.rfind('-', open_b);
  if (dash == std::string::npos)
    return false;
  r = record{};
  r.pid = static_cast<pid_t>(strtol(line.c_str() + dash + 1, nullptr, 10));
  size_t flags_end = line.find(' ', cpu + 2);
  if (flags_end == std::string::npos)
    return false;
  char *end = nullptr;
  long long secs = strtoll(line.c_str() + flags_end, &end, 10);
  if (!end || *end != '.')
    return false;
  long long usecs = strtoll(end + 1, &end, 10);
  // The fraction has six digits, so it counts microseconds as it stands: 5123.000417 gives
  // 5123000417.
  r.us = secs * 1000000 + usecs;
  if (!end || end[0] != ':' || end[1] != ' ')
    return false;
  std::string rest(end + 2);
  size_t colon = rest.find(": ");
  std::string name = rest.substr(0, colon);
  std::string body = colon == std::string::npos ? "" : rest.substr(colon + 2);
  if (name == "sys_enter" || name == "sys_exit") {
    r.what = name == "sys_enter" ? record::enter : record::leave;
    r.nr = strtol(body.c_str() + 3, &end, 10); // "NR 61 ..."
    if (r.what == record::leave) {
      // An exit reads "NR 61 = 812": call 61 returned 812.
      size_t eq = body.find("= ");
      r.ret = eq == std::string::npos ? 0 : strtol(body.c_str() + eq + 2, nullptr, 10);
    }
  } else if (name == "sched_switch") {
    // Two records in one: one process leaves the processor, another gets it.
    size_t st = body.find(" prev_state=");
    r.what = record::off;
    // Replaces the pid from the line's prefix with the one the event names. In "prev_pid=812
    // prev_state=S ==> next_pid=90", 812 leaves in state S and 90 takes over.
    r.pid = static_cast<pid_t>(field(body, "prev_pid"));
    r.state = st == std::string::npos ? 'R' : body[st + 12];
    r.child = static_cast<pid_t>(field(body, "next_pid")); // the one that gets it
  } else if (name == "sched_process_fork") {
    r.what = record::forked;
    r.pid = static_cast<pid_t>(field(body, "pid"));
    r.child = static_cast<pid_t>(field(body, "child_pid"));
  } else if (name == "sched_process_exec") {
    r.what = record::exec;
    r.pid = static_cast<pid_t>(field(body, "pid"));
    size_t f = body.find("filename=");
    // Searched from the end, so a path with spaces stays whole; " old_pid=" does not match, having
    // "_" before "pid".
    size_t p = body.rfind(" pid=");
    r.file = f == std::string::npos || p == std::string::npos ? "" : body.substr(f + 9, p - f - 9);
  } else if (name == "sched_process_exit") {
    r.what = record::exiting;
    r.pid = static_cast<pid_t>(field(body, "pid"));
  } else if (name == "signal_deliver") {
    r.what = record::taken;
    // The pid from the prefix stays: the event is logged by the process that takes the signal.
    r.sig = static_cast<int>(field(body, "sig"));
  }
  return true;
}

} // namespace sandbox::tracefs
