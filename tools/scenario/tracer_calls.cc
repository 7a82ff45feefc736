// The calls the tracer stops at, their filter, and what the tracer reads of
// a tracee; their text is tracer_decode.cc's. See tracer_calls.h.

#include "tracer_calls.h"

#include <sys/syscall.h>
#include <sys/uio.h>

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/status.h"
#include "tracer_decode.h"

namespace tracer {

namespace {

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
// Elsewhere the filter stops nothing: the runner's probe finds that it
// cannot trace, and samples.
constexpr unsigned native_arch = 0;
#endif

sock_filter statement(unsigned short code, unsigned k) { return {code, 0, 0, k}; }
sock_filter jump(unsigned short code, unsigned k, unsigned char yes, unsigned char no) { return {code, yes, no, k}; }

} // namespace

const call_info *info_of(long nr) {
  const call_row *r = row_of(nr);
  return r ? &r->info : nullptr;
}

long number_of(const std::string &name) {
  for (const call_row &r : call_rows())
    if (name == r.info.name)
      return r.info.nr;
  return -1;
}

std::vector<sock_filter> build_filter() {
  // The layout: the architecture, the number, a jump to TRACE per call, the
  // two writes' jumps to the descriptor test; ALLOW; the descriptor test;
  // TRACE.
  std::vector<long> traced;
  for (const call_row &r : call_rows())
    if (r.info.nr != SYS_write && r.info.nr != SYS_writev)
      traced.push_back(r.info.nr);
#if defined(__x86_64__)
  const size_t head = 4; // x32 calls set bit 30 of the number: let them be
#else
  const size_t head = 3;
#endif
  const size_t allow = head + traced.size() + 2;
  const size_t fd_test = allow + 1;
  const size_t trace = fd_test + 4;
  auto to = [](size_t from, size_t target) { return static_cast<unsigned char>(target - from - 1); };
  std::vector<sock_filter> f;
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, to(1, allow)));
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, to(3, allow), 0));
#endif
  for (long nr : traced)
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), to(f.size(), trace), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, to(f.size(), fd_test), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, to(f.size(), fd_test), 0));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // The descriptor is an int: its low word, first on a little-endian machine.
  f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 1, to(f.size(), trace), 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 2, to(f.size(), trace), 0));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  return f;
}

std::string peek(pid_t pid, unsigned long long addr, size_t n) {
  std::string b(n, '\0');
  if (n == 0)
    return b;
  struct iovec local = {b.data(), n};
  struct iovec remote = {reinterpret_cast<void *>(addr), n}; // NOLINT(performance-no-int-to-ptr)
  ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  b.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return b;
}

std::string peek_string(pid_t pid, unsigned long long addr, size_t max) {
  std::string s;
  // A page at a time: the string may end just before an unmapped page.
  while (s.size() < max) {
    size_t chunk = 4096 - ((addr + s.size()) % 4096);
    std::string b = peek(pid, addr + s.size(), std::min(chunk, max - s.size()));
    if (b.empty())
      break;
    size_t nul = b.find('\0');
    s += b.substr(0, nul);
    if (nul != std::string::npos)
      break;
  }
  return s;
}

std::string link_target(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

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
      char buf[8];
      (void)snprintf(buf, sizeof buf, "\\%o", c);
      s += buf;
    }
  }
  s += "\"";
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
  const char *name = strerrorname_np(static_cast<int>(error));
  return std::string("-1 ") + (name ? name : std::to_string(error)) + " (" + strerror(static_cast<int>(error)) + ")";
}

std::string command_of(const tracee &t) {
  const call_row *r = row_of(t.nr);
  return r && r->command >= 0 ? command_text(t.args[r->command]) : "";
}

void read_arguments(pid_t pid, tracee &t) { decode_entry(memory_of(pid), t); }

std::string call_text(pid_t pid, const tracee &t, long result) { return decode_call(memory_of(pid), t, result); }

} // namespace tracer
