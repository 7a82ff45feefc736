// Small helpers the tracer's files share: the clock its times are read
// from, and ptrace with its arguments typed. Private to the tracer.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <time.h>

namespace tracer {

inline double clock_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline long ptrace_call(enum __ptrace_request request, pid_t pid, unsigned long addr, unsigned long data) {
  return ptrace(request, pid, addr, data);
}

} // namespace tracer
