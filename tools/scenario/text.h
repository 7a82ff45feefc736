// Small helpers the runner's modules share: printf into a string, and the
// prefix and suffix tests the verdicts use.
#pragma once

#include <string>

// A C variadic function, as only for one does the compiler check the format
// against the arguments.
[[gnu::format(printf, 1, 2)]] std::string format(const char *f, ...); // NOLINT(cert-dcl50-cpp)

inline bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
inline bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
