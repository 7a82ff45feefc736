// A statically linked test program has no name resolver: the C library's
// getaddrinfo needs its shared modules at run time, and the linker says so
// (a warning that the lab's links make an error). GoogleTest calls it only
// for --gtest_stream_result_to, which no test uses; the link sends its calls
// here (--wrap), so that the option fails as for a host that cannot be found.

#include <netdb.h>

// The names are the linker's: --wrap=NAME sends NAME's calls to __wrap_NAME.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __wrap_getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **) {
  return EAI_SYSTEM;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __wrap_freeaddrinfo(struct addrinfo *) {}
