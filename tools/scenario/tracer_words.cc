// How values read as strace writes them.

#include "tracer_words.h"

#include <stdio.h>
#include <string.h>

#include "sandbox/status.h"

namespace tracer {

// Turns raw bytes, signal numbers and error codes into strace-style text, each function building
// its string from its arguments alone.
std::string quoted(const std::string &bytes, size_t limit) {
  std::string s = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n')
      s += "\\n";
    else if (c == '\t')
      s += "\\t";
    else if (c == '"' || c == '\\')
      s += std::string("\\") + static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f)
      s += static_cast<char>(c);
    else {
      // c is unsigned, so the longest escape is byte 255's "\377": four characters and the
      // terminator, within buf.
      char buf[8];
      (void)snprintf(buf, sizeof buf, "\\%o", c);
      s += buf;
    }
  }
  s += "\"";
  // The limit counts input bytes, not escaped characters; the dots stand outside the quotes, so
  // they can't be taken for data.
  if (bytes.size() > limit)
    s += "...";
  return s;
}

std::string signal_text(int sig) { return sig == 0 ? "0" : sandbox::signal_name(sig); }

std::string error_text(long error) {
  // The kernel's own codes for a call that a signal interrupted.
  switch (error) {
  case 512:
    return "? ERESTARTSYS (To be restarted if SA_RESTART is set)";
  case 513:
    return "? ERESTARTNOINTR (To be restarted)";
  case 514:
    return "? ERESTARTNOHAND (To be restarted if no handler)";
  case 516:
    return "? ERESTART_RESTARTBLOCK (Interrupted by signal)";
  default:
    break;
  }
  // Null for a number libc has no name for: 600 then reads "-1 600 (...)".
  const char *name = strerrorname_np(static_cast<int>(error));
  return std::string("-1 ") + (name ? name : std::to_string(error)) + " (" + strerror(static_cast<int>(error)) + ")";
}

} // namespace tracer
