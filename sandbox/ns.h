// A private IPC namespace for the calling process, so the fixed key collides
// with nothing of the machine's and what is left under it goes with the
// namespace.
#pragma once

#include <string>

namespace sandbox {

struct isolation {
  enum kind {
    none,           // the machine's own namespace: `error` says why
    ipc,            // a new IPC namespace (root, or CAP_SYS_ADMIN)
    user_namespace, // a new user namespace mapping the uid and gid to themselves, and an IPC namespace in it
  } how = none;
  int error = 0; // errno of the last unshare, when how is none

  bool ok() const { return how != none; }
  // "" when ok, else the C library's text for `error`.
  std::string why() const;
};

// As root one unshare; otherwise a user namespace first, mapping the user to
// itself: programs started from here keep their own non-zero uid, and so
// hold no capability after their exec.
isolation make_ipc_private();

// Whether this process may make a user namespace here, asked in a child that
// then ends: what a browser's own sandbox needs when it does not run as root.
bool user_namespace_allowed();

} // namespace sandbox
