// no_namespaces: runs a command where no namespace can be made, as in a
// container under the usual seccomp policy: unshare and setns fail with
// EPERM, clone with any CLONE_NEW* flag too, and clone3 with ENOSYS (so the C
// library falls back to clone). Everything else is allowed. The policy is
// inherited by every process the command starts, and cannot be undone.
//
//   no_namespaces ctest --preset dev -L everywhere

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

int main(int argc, char *argv[]) {
  if (argc < 2) {
    (void)fprintf(stderr, "usage: no_namespaces COMMAND [ARG...]\n");
    return 2;
  }
  // No new privileges (libseccomp's default): a set-user-id program run
  // under the policy gains nothing.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  int r = ctx ? 0 : -ENOMEM;
  if (r == 0)
    r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0);
  if (r == 0)
    r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 0);
  if (r == 0)
    r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // One rule per flag: a rule compares the masked argument with one value.
  for (unsigned long flag :
       {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET})
    if (r == 0)
      r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  if (r == 0)
    r = seccomp_load(ctx);
  if (ctx)
    seccomp_release(ctx);
  if (r != 0) {
    (void)fprintf(stderr, "no_namespaces: cannot install the policy: %s\n", strerror(-r));
    return 1;
  }
  execvp(argv[1], argv + 1);
  (void)fprintf(stderr, "no_namespaces: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
