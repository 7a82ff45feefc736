// How a process ended. See status.h.

#include "status.h"

#include <sys/wait.h>

#include <stdio.h>
#include <string.h>

namespace sandbox {

// Turns signal numbers and raw wait statuses into a small value and into text. from_wait sorts a
// wait status into exited, signaled or still running, and the text functions print from that
// value. text and described differ just for a death by signal.
std::string signal_name(int sig) {
  if (const char *abbrev = sigabbrev_np(sig))
    return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

std::string signal_description(int sig) { return strsignal(sig); }

status status::exit_code(int code) { return {exited, code}; }

status status::killed_by(int sig) { return {signaled, sig}; }

status status::from_wait(int ws) {
  if (WIFEXITED(ws))
    return exit_code(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws))
    return killed_by(WTERMSIG(ws));
  // A status such as 0x137f, a stop by signal 19, is neither case and gives the default value:
  // running, code 0.
  return {};
}

std::string status::text() const {
  switch (how) {
  case running:
    return "running";
  case exited:
    return "exit " + std::to_string(code);
  case signaled:
    return "signal " + std::to_string(code) + " (" + signal_name(code) + ")";
  }
  return "?";
}

std::string status::described() const {
  if (how == signaled)
    return "signal " + std::to_string(code) + " (" + signal_description(code) + ")";
  return text();
}

std::string wait_status_text(int ws) {
  if (WIFEXITED(ws) || WIFSIGNALED(ws))
    return status::from_wait(ws).text();
  char hex[32];
  (void)snprintf(hex, sizeof hex, "status %#x", static_cast<unsigned>(ws));
  return hex;
}

} // namespace sandbox
