#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "text.h"

std::string format(const char *f, ...) { // NOLINT(cert-dcl50-cpp)
  va_list ap;
  va_start(ap, f);
  // vasprintf allocates what the text needs: a long line comes whole. The
  // analyser loses va_start across the attribute; ap is initialised.
  char *s = nullptr;
  int n = vasprintf(&s, f, ap); // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(ap);
  if (n < 0)
    return ""; // out of memory
  std::string out(s, static_cast<size_t>(n));
  free(s);
  return out;
}
