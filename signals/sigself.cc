// sigself: sends SIGINT to its own process group and survives it by catching
// it; the other members of the group meet the signal as they have set it up.

#include <signal.h>

static void cher(int /* sig */) {}

int main() {
  // 1. A handler, not SIG_IGN: the process survives its own signal, which
  // is still delivered (an ignored one is discarded as it is sent).
  signal(SIGINT, cher);

  // 2.-3. Pid 0 is the caller's whole group, the caller included. A signal a
  // process sends itself, unblocked, is delivered before kill returns, so
  // cher has run by the next line.
  kill(0, SIGINT);

  return 0;
}
