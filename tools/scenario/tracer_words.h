// How the tracer writes values, as strace does: quoted bytes, signal
// names, errors. Pure text, shared by the decoders and the tracer's face.
#pragma once

#include <stddef.h>

#include <string>

namespace tracer {

// Bytes as strace quotes them: "sem:\n", octal for the rest.
std::string quoted(const std::string &bytes, size_t limit = 64);
// A signal number as its name ("SIGHUP").
std::string signal_text(int sig);
// errno's name ("ENOENT") and text: "-1 ENOENT (No such file or directory)".
std::string error_text(long error);

} // namespace tracer
