// no_namespaces: runs a command where no namespace can be made, as in a
// container under the usual seccomp policy (policy.h). The policy is
// inherited by every process the command starts.
//
//   no_namespaces ctest --preset dev

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "policy.h"

int main(int argc, char *argv[]) {
  if (argc < 2) {
    (void)fprintf(stderr, "usage: no_namespaces COMMAND [ARG...]\n");
    return 2;
  }
  if (int e = lab::forbid_namespaces(); e != 0) {
    (void)fprintf(stderr, "no_namespaces: cannot install the policy: %s\n", strerror(e));
    return 1;
  }
  execvp(argv[1], argv + 1);
  (void)fprintf(stderr, "no_namespaces: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
