// A file the runner writes for a person (the page of --html): put in place
// whole, or not at all. It is written to a new file beside the target and
// renamed over it, so a symbolic link planted at the target's name is
// replaced, never followed, and the target is untouched until the new
// content is complete.
#pragma once

#include <string>

// Whether `path` could be replaced: its directory can be written, and it is
// no directory. Else false, with `why`.
bool can_replace(const std::string &path, std::string &why);
// Writes `bytes` to a new file in path's directory (mode 0666 less the
// umask) and renames it to `path`. False with `why` (the new file removed)
// when any step fails.
bool replace_file(const std::string &path, const std::string &bytes, std::string &why);
