// How a process ended, as a value, and as the text a person reads.
#pragma once

#include <string>

namespace sandbox {

// A signal's name, "SIGTERM"; "signal 65" for a number without one.
std::string signal_name(int sig);
// What the C library says of a signal, "Terminated".
std::string signal_description(int sig);

// How a process ended, or that it has not.
struct status {
  enum kind { running, exited, signaled } how = running;
  int code = 0; // the exit code, or the signal number

  static status exit_code(int code);
  static status killed_by(int sig);
  // From a wait status; a stopped or continued process counts as running.
  static status from_wait(int ws);

  bool operator==(const status &) const = default;
  bool ended() const { return how != running; }
  // "exit 0", "signal 15 (SIGTERM)", "running".
  std::string text() const;
  // "exit 0", "signal 15 (Terminated)", "running".
  std::string described() const;
};

// A wait status as text: "exit 0", "signal 15 (SIGTERM)", and for a status
// that is neither an exit nor a death by signal "status 0x137f".
std::string wait_status_text(int ws);

} // namespace sandbox
