// The tracer's knowledge of the calls it stops at: which ones, the seccomp
// filter that chooses them, and how each one's arguments and result read as
// strace writes them. Private to the tracer.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <linux/filter.h>

#include <string>
#include <vector>

#include "tracer_decode.h"
#include "tracer_session.h"
#include "tracer_words.h"

namespace tracer {

// The tracer's ptrace options: every stop it wants, every child traced, and
// every tracee killed should the runner die.
constexpr int ptrace_options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK |
                               PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                               PTRACE_O_EXITKILL;

// The call of number nr, or nullptr for one the filter lets through.
const call_info *info_of(long nr);
// The number of the call named so, or -1 for one the filter lets through.
long number_of(const std::string &name);

// The filter: SECCOMP_RET_TRACE for the calls of the table (write and writev
// only to descriptors 1 and 2, and no read), SECCOMP_RET_ALLOW for every
// other. With `every_descriptor` (a person's own programs, whose pipes are
// worth telling), every read and write too, and the unlinks that may remove
// a named pipe.
std::vector<sock_filter> build_filter(bool every_descriptor = false);

// Bytes of the tracee's memory, at most `max` of `n` ("" when unreadable).
std::string peek(pid_t pid, unsigned long long addr, size_t n);
// A NUL-terminated string of the tracee's, up to `max` bytes.
std::string peek_string(pid_t pid, unsigned long long addr, size_t max = 4096);

// Where a symbolic link of /proc leads ("" when it cannot be read).
std::string link_target(const std::string &path);

// A control call's command, "IPC_RMID", "SETALL"; "" for another call.
std::string command_of(const tracee &t);

// At the entry: what the arguments say, read from the tracee's memory where
// they point there (a write's bytes, semop's operations, an open's path).
// Fills t.detail (the arguments as strace writes them), t.bytes, t.path,
// t.argv.
void read_arguments(pid_t pid, tracee &t);
// At the return: the whole call as strace writes it, "semop(0, [...], 1) = 0".
std::string call_text(pid_t pid, const tracee &t, long result);

} // namespace tracer
