// A seccomp policy under which no namespace can be made, as a container's
// usual one: unshare and setns fail with EPERM, clone with any CLONE_NEW*
// flag too, and clone3 with ENOSYS (so the C library falls back to clone).
// Everything else is allowed. Inherited by every process started after it,
// and never undone.
#pragma once

namespace lab {

// Installs the policy on the calling process (with no new privileges, so an
// ordinary user may): 0, or the errno that failed. Safe between fork and
// exec, as a spawn's before_exec.
int forbid_namespaces();

} // namespace lab
