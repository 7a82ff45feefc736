// Starting a program as a shell starts a job: its own streams, its own
// process group, default signal state, and, when asked, another user's
// credentials and death with its parent.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// Where a child's standard output or error goes.
enum class sink {
  null,           // /dev/null
  pty,            // a pseudo-terminal in raw mode: line buffered, as for a person
  pipe,           // a pipe: block buffered
  file,           // a file, made or truncated by the parent
  same_as_stdout, // (standard error only) where standard output goes
};

struct spawn_options {
  // The argument vector; argv[0] is the program unless `file` names another.
  std::vector<std::string> argv{};
  std::string file{};       // what to exec; "" is argv[0]
  bool search_path = false; // look `file` up in PATH, as execvp does
  std::string cwd{};        // "" stays in the caller's directory

  sink stdout_to = sink::null;
  sink stderr_to = sink::null;
  std::string stdout_file{}, stderr_file{}; // for sink::file
  mode_t file_mode = 0644;                  // of a file the parent makes

  // 0: a new process group, led by the child; else join this one.
  pid_t group = 0;
  // Drop to this uid (and the gid of the same number), with no supplementary
  // groups; then PR_SET_PDEATHSIG, which a change of credentials clears.
  std::optional<uid_t> uid{};
  bool die_with_parent = true; // SIGKILL when the parent ends
  std::optional<mode_t> umask{};
  // Every disposition is reset to default and the mask emptied (a runner's
  // shell may have left signals ignored or blocked, and both survive exec);
  // then these are set to ignored, which does survive exec.
  std::vector<int> ignore{};
  // Standard input on standard output's pseudo-terminal (sink::pty), where
  // the parent's end then types: a terminal for a program that reads one.
  bool stdin_from_stdout = false;
  // Open descriptors the child keeps under their numbers; every other one
  // above standard error is closed.
  std::vector<int> keep_fds{};
  // Run in the child last before exec (a tracer's PTRACE_TRACEME, a time
  // stamp). Returns 0, or an errno that fails the start. With a hook the
  // child is forked; without, it shares the parent's memory until its exec.
  std::function<int()> before_exec{};
};

// A started child, or why it could not start.
struct child {
  pid_t pid = -1;
  int out = -1; // the parent's end of standard output: pty or pipe
  int err = -1; // the parent's end of standard error: pipe
  // The step that failed ("fork", "clone", "openpty", "chdir", "setresuid", "exec",
  // ...) and its errno; the child is then reaped and its descriptors closed.
  std::string failed{};
  int error = 0;

  bool ok() const { return error == 0; }
  // "" when ok, else "exec: No such file or directory".
  std::string why() const;
};

// Starts a program. Returns once the exec has succeeded (a close-on-exec
// pipe tells), or with the failed step and its errno. The parent's ends are
// close-on-exec and non-blocking. Nothing is printed, either side, and the
// caller's errno is left as it was.
child spawn(const spawn_options &o);

// The same child, running `body` instead of a program: it ends with
// _exit(body()). The argv, file and before_exec options are not used. The
// child inherits the caller's stdio buffers: flush them before, and let
// `body` flush what it prints.
child spawn_call(const spawn_options &o, const std::function<int()> &body);

// Drops to uid and gid `id` for good: no supplementary groups, no capability.
// 0, or the errno of the call that failed. Only the calling thread changes:
// for a child, whose only thread it is.
int become(uid_t id);

// Runs `fn` in a child of uid and gid `uid` and returns what it returns;
// nullopt when the child could not change credentials or died first.
std::optional<int> call_as(uid_t uid, const std::function<int()> &fn);

// A pidfd for the process (readable once it ends), or -1.
int open_pidfd(pid_t pid);

} // namespace sandbox
