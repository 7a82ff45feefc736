// See keeper.h.

#include "keeper.h"

#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "objects.h"

namespace {

int to_keeper = -1;
pid_t keeper = -1;

// In the keeper: a group number to keep, or its negative to forget, until
// the end of file.
[[noreturn]] void keep(int from, bool shared_ipc) {
  std::set<pid_t> groups;
  pid_t g;
  for (ssize_t n; (n = read(from, &g, sizeof g)) != 0;) {
    if (n == static_cast<ssize_t>(sizeof g) && g > 0)
      groups.insert(g);
    else if (n == static_cast<ssize_t>(sizeof g) && g < 0)
      groups.erase(-g);
  }
  for (pid_t group : groups)
    kill(-group, SIGKILL);
  if (shared_ipc && !groups.empty())
    remove_leftovers(false);
  _exit(0);
}

void tell(pid_t g) {
  if (to_keeper >= 0) [[maybe_unused]]
    ssize_t n = write(to_keeper, &g, sizeof g); // one write of 4 bytes: never split
}

} // namespace

bool start_keeper(bool shared_ipc) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (pid == 0) {
    // Out of reach of what is sent to the runner's process group (Ctrl-C),
    // and holding nothing of the runner's: a reader of the runner's output
    // sees its end when the runner ends.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; sig++)
      if (sig != SIGCHLD)
        sigaction(sig, &ign, nullptr);
    setpgid(0, 0);
    if (p[0] != 3) {
      dup2(p[0], 3);
      close(p[0]);
    }
    close_range(4, ~0u, 0);
    close(0), close(1), close(2);
    keep(3, shared_ipc);
  }
  close(p[0]);
  to_keeper = p[1];
  keeper = pid;
  return true;
}

void keep_group(pid_t group) {
  if (group > 0)
    tell(group);
}

void forget_group(pid_t group) {
  if (group > 0)
    tell(-group);
}

pid_t keeper_pid() { return keeper; }

void keeper_done() {
  if (to_keeper < 0)
    return;
  close(to_keeper);
  to_keeper = -1;
  if (keeper > 0)
    waitpid(keeper, nullptr, 0);
  keeper = -1;
}
