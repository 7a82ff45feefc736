// The policy that forbids namespaces. See policy.h.

#include "policy.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>

#include <initializer_list>

namespace lab {

int forbid_namespaces() {
  // libseccomp sets no_new_privs by default: a set-user-id program run under
  // the policy gains nothing.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx)
    return ENOMEM;
  int r = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0);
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
  seccomp_release(ctx);
  return -r;
}

} // namespace lab
