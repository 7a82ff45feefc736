// What /proc says of a process: its stat line, the system call it sleeps in,
// its signal masks, its children. Every file is read whole with read(2): a
// process that ends mid-read leaves a short read, never an exception.
#pragma once

#include <sys/types.h>

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The whole file ("" when it cannot be opened).
std::string read_file(const std::string &path);
// "/proc/PID/" + name.
std::string proc_path(pid_t pid, const std::string &name);

// /proc/PID/stat.
struct proc_stat {
  std::string name; // the command name, between the parentheses
  char state = 0;   // 'R', 'S', 'D', 'T', 'Z', ...
  // Every numeric field, indexed by its number in proc(5): [4] the parent,
  // [5] the process group, [9] the flags, [14] + [15] the CPU time, [19] the
  // nice value, [52] the exit code of a zombie. 0 to 3 hold 0.
  std::vector<long long> numbers{};

  long long number(size_t field) const { return field < numbers.size() ? numbers[field] : 0; }
  pid_t parent() const { return static_cast<pid_t>(number(4)); }
  pid_t group() const { return static_cast<pid_t>(number(5)); }
  unsigned long flags() const { return static_cast<unsigned long>(number(9)); }
  long long cpu_ticks() const { return number(14) + number(15); }
  int nice() const { return static_cast<int>(number(19)); }
  int exit_code() const { return static_cast<int>(number(52)); } // a wait status
  bool exiting() const { return (flags() & 0x4) != 0; }          // PF_EXITING: past its last user code
  bool gone() const { return state == 'Z' || state == 'X'; }
};
// nullopt when the process is gone (reaped).
std::optional<proc_stat> stat_of(pid_t pid);

// The state letter, or 0 when gone.
char state_of(pid_t pid);
// Whether a process exists and has not ended (zombies count as ended).
bool alive(pid_t pid);
// The parent, or 0 when gone.
pid_t parent_of(pid_t pid);
// The children of a single-threaded process, zombies included, in the order
// the kernel keeps them (/proc/PID/task/PID/children). A subreaper's
// adopted orphans are among them.
std::vector<pid_t> children_of(pid_t pid);
// Every process of the machine's pid namespace.
std::vector<pid_t> all_pids();

// The system call a blocked process is in (/proc/PID/syscall), or -1 when it
// runs or is gone. The C library's wrappers name other calls than their
// own: semop is SYS_semtimedop, open is SYS_openat, sigsuspend is
// SYS_rt_sigsuspend, sleep is SYS_clock_nanosleep.
long syscall_of(pid_t pid);

// The C library call a blocking system call stands for, as a person names
// it: "semop" (semop and semtimedop), "msgrcv", "msgsnd", "open" (open and
// openat), "sigsuspend", "pause", "sleep" (nanosleep, clock_nanosleep),
// "wait" (wait4, waitid), "read", "write"; nullptr for any other number.
const char *call_name(long nr);

// One field of /proc/PID/status ("VmHWM", "SigBlk"), its value with the
// blanks around it removed; nullopt when there is none.
std::optional<std::string> status_field(pid_t pid, const std::string &name);

// The signal masks of /proc/PID/status, bit sig-1 for signal sig.
struct signal_masks {
  uint64_t pending = 0;        // SigPnd: sent to the thread
  uint64_t shared_pending = 0; // ShdPnd: sent to the process
  uint64_t blocked = 0;        // SigBlk
  uint64_t ignored = 0;        // SigIgn
  uint64_t caught = 0;         // SigCgt: a handler is installed

  static bool has(uint64_t mask, int sig) { return sig > 0 && ((mask >> (sig - 1)) & 1) != 0; }
};
std::optional<signal_masks> signals_of(pid_t pid);

} // namespace sandbox
