// ipc_isolation: says what isolation a test gets here, as the harness makes
// it: "ipc" (an IPC namespace of its own, as root), "user_namespace" (one
// inside a user namespace, as an ordinary user), or "none: WHY" with status 1,
// where the tests then take turns on key 75. ctest asks it as it starts.

#include <stdio.h>

#include "sandbox/ns.h"

int main() {
  sandbox::isolation iso = sandbox::make_ipc_private();
  if (iso.how == sandbox::isolation::ipc)
    printf("ipc\n");
  else if (iso.how == sandbox::isolation::user_namespace)
    printf("user_namespace\n");
  else
    printf("none: %s\n", iso.why().c_str());
  return iso.ok() ? 0 : 1;
}
