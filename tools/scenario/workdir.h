// The working directories of the runner's scenarios: each one locked
// (flock) while its run lasts, and marked as the runner's, so that one a
// killed runner left is known as such and removed by the next run, and
// nothing else ever is.
#pragma once

#include <string>
#include <vector>

// Where the working directories are made: $TMPDIR, else /tmp.
std::string temporary_directory();
// Locks a working directory just made and marks it as the runner's; the
// descriptor holds the lock until closed (-1 where it cannot: the directory
// is then never taken as left over).
int lock_working_directory(const std::string &dir);
// Removes from the temporary directory every working directory of the
// runner's that no run holds any more: a directory (not a link) named
// scenario-*, of this user, with the runner's mark and no lock on it. The
// links and files in it are removed, never followed (a directory in it,
// which no run makes, keeps it in place). Returns the paths removed.
std::vector<std::string> remove_left_directories();
