// The calls the tracer stops at, their filter, and what the tracer reads of
// a tracee; their text is tracer_decode.cc's. See tracer_calls.h.

#include "tracer_calls.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/status.h"
#include "tracer_decode.h"

namespace tracer {

namespace {

// libseccomp's program for `ctx`, as its BPF instructions; empty when it
// cannot be made (the child's seccomp then fails, and says so). Version
// 2.5 exports only to a descriptor: a file in memory, read back.
std::vector<sock_filter> exported(scmp_filter_ctx ctx) {
  std::vector<sock_filter> f;
  int fd = memfd_create("filter", MFD_CLOEXEC);
  if (fd < 0)
    return f;
  struct stat st {};
  if (seccomp_export_bpf(ctx, fd) == 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    f.resize(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
    if (pread(fd, f.data(), f.size() * sizeof(sock_filter), 0) != static_cast<ssize_t>(f.size() * sizeof(sock_filter)))
      f.clear();
  }
  ::close(fd);
  return f;
}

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
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx)
    return {};
  // A call of another architecture goes untraced, x32's numbers on x86_64
  // among them: the tracer reads the native registers only. On another
  // machine no call is traced: the runner's probe finds that it cannot
  // trace, and samples.
  int e = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
#if defined(__x86_64__) || defined(__aarch64__)
  for (const call_row &r : call_rows()) {
    auto nr = static_cast<int>(r.info.nr);
    if (r.info.nr == SYS_write || r.info.nr == SYS_writev) {
      // The descriptor is an int: its low word alone (2.5's SCMP_A0_32 still
      // wants the high word 0; a mask does not).
      for (scmp_datum_t fd : {1U, 2U})
        e = e ? e : seccomp_rule_add(ctx, SCMP_ACT_TRACE(0), nr, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffff, fd));
    } else {
      e = e ? e : seccomp_rule_add(ctx, SCMP_ACT_TRACE(0), nr, 0);
    }
  }
#endif
  std::vector<sock_filter> f = e ? std::vector<sock_filter>{} : exported(ctx);
  seccomp_release(ctx);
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
  return r && r->command ? r->command(t.args[r->command_arg]) : "";
}

void read_arguments(pid_t pid, tracee &t) { decode_entry(memory_of(pid), t); }

std::string call_text(pid_t pid, const tracee &t, long result) { return decode_call(memory_of(pid), t, result); }

} // namespace tracer
