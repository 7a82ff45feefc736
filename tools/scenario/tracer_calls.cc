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

#include "sandbox/sysv.h"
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

std::vector<sock_filter> build_filter(bool every_descriptor) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx)
    return {};
  // A call of another architecture goes untraced, x32's numbers on x86_64
  // among them: the tracer reads the native registers only. On another
  // machine no call is traced: the runner's probe finds that it cannot
  // trace, and samples.
  int e = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
  // A tree of the numbers, not a chain: the kernel runs the filter for
  // every number at its install, to cache what it allows, a third as long.
  e = e ? e : seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
#if defined(__x86_64__) || defined(__aarch64__)
  for (const call_row &r : call_rows()) {
    auto nr = static_cast<int>(r.info.nr);
    bool theirs = r.info.nr == SYS_read || r.info.nr == SYS_readv || r.info.nr == SYS_unlinkat;
#ifdef SYS_unlink
    theirs = theirs || r.info.nr == SYS_unlink;
#endif
    if (theirs && !every_descriptor)
      continue;
    if ((r.info.nr == SYS_write || r.info.nr == SYS_writev) && !every_descriptor) {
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

std::string command_of(const tracee &t) {
  const call_row *r = row_of(t.nr);
  return r && r->command ? r->command(t.args[r->command_arg]) : "";
}

// The tracee's memory, read with process_vm_readv, and the kernel's sets.
static memory memory_of(pid_t pid) {
  return {[pid](unsigned long long addr, size_t n) { return peek(pid, addr, n); },
          [pid](unsigned long long addr) { return peek_string(pid, addr); },
          [](int set) -> size_t {
            auto st = sandbox::sem_stat(set);
            return st ? st->sem_nsems : 0;
          }};
}

void read_arguments(pid_t pid, tracee &t) { decode_entry(memory_of(pid), t); }

std::string call_text(pid_t pid, const tracee &t, long result) { return decode_call(memory_of(pid), t, result); }

} // namespace tracer
