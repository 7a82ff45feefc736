#include <stdarg.h>
#include <stdio.h>

#include "text.h"

std::string format(const char *f, ...) { // NOLINT(cert-dcl50-cpp)
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  // The analyser loses va_start across the attribute; ap is initialised.
  (void)vsnprintf(buf, sizeof buf, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(ap);
  return buf;
}
