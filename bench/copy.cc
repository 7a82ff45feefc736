// The copy of 128 KiB one byte at a time: forkcopy against its floor,
// copy2, and beside the same loop in one process; and forkcopy's system
// calls as strace counts them.

#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"

namespace bench {

void make_file(const char *name, long size) {
  int fd = creat(name, 0600);
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  unsigned x = 2463534242u;
  for (auto &b : buf) { // xorshift: all 256 values, so a lost or doubled byte shows
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  ssize_t w = write(fd, buf.data(), buf.size());
  (void)w;
  close(fd);
}

namespace {

// The two processes of a copy interleave, so the target holds the source's
// bytes in some order: compare how often each byte value occurs.
bool same_bytes(const char *a, const char *b) {
  std::array<long, 256> count[2]{};
  const char *name[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    FILE *f = fopen(name[i], "r");
    if (f == nullptr)
      return false;
    for (int ch; (ch = getc(f)) != EOF;)
      count[i][static_cast<size_t>(ch)]++;
    (void)fclose(f);
  }
  return count[0] == count[1];
}

// forkcopy's loop in this process alone: what the copy costs without a
// second process contending for the offsets. Seconds, or -1.
double one_process_copy() {
  double t0 = now();
  int in = open("src", O_RDONLY);
  int out = creat("dst", 0600);
  bool ok = in >= 0 && out >= 0;
  char c;
  ssize_t n = 0;
  while (ok && (n = read(in, &c, 1)) == 1)
    ok = write(out, &c, 1) == 1;
  for (int fd : {in, out})
    if (fd >= 0)
      close(fd);
  double t = now() - t0;
  return ok && n == 0 ? t : -1;
}

// The floor, copy2: forkcopy's copy and nothing else, a program of the same
// build started the same way. Seconds, or -1.
double two_process_copy() {
  outcome o = run({floors + "/copy2"});
  return exited0(o.status) ? o.secs : -1;
}

double forkcopy_copy() {
  outcome o = run({bin + "/forkcopy", "src", "dst"});
  return exited0(o.status) ? o.secs : -1;
}

} // namespace

void copy_one_process(benchmark::State &state) {
  while (state.KeepRunning()) {
    unlink("dst");
    double t = one_process_copy();
    if (t < 0 || !same_bytes("src", "dst")) {
      state.SkipWithError("the one-process copy failed");
      break;
    }
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * copy_size);
}

// forkcopy and copy2 take turns, and the first place swaps each time, so
// that what drifts on the machine (writeback of the previous copy, a
// neighbour) falls on both alike. Two processes contending for one offset
// lock vary by a third from run to run, as the scheduler puts them on one
// CPU or two: the ratio is the median of the pairs', with the extremes
// beside it.
void copy_forkcopy(benchmark::State &state) {
  double fl = 0;
  std::vector<double> ratio;
  int turn = 0;
  while (state.KeepRunning()) {
    double a = -1, b = -1;
    in_turn(turn++, [&](bool mine) {
      unlink("dst");
      double t = mine ? forkcopy_copy() : two_process_copy();
      if (t < 0 || !same_bytes("src", "dst"))
        t = -1;
      (mine ? a : b) = t;
    });
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "forkcopy failed or lost bytes" : "the two-process copy failed");
      break;
    }
    fl += b;
    ratio.push_back(a / b);
    state.SetIterationTime(a);
  }
  if (state.error_occurred())
    return;
  std::sort(ratio.begin(), ratio.end());
  state.SetBytesProcessed(state.iterations() * copy_size);
  state.counters["floor2_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * copy_size) / fl, benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
  state.counters["ratio"] = ratio[ratio.size() / 2];
  state.counters["ratio_min"] = ratio.front();
  state.counters["ratio_max"] = ratio.back();
  show_goals(state, {{"ratio", true, 1.05}});
}

// --- forkcopy's system calls, counted by strace ---

std::string find_strace() {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string file = (dir.empty() ? "." : dir) + "/strace";
    if (access(file.c_str(), X_OK) == 0)
      return file;
    if (end == std::string::npos)
      return "";
    start = end + 1;
  }
}

namespace {

// strace -c prints one line per system call: "% time  seconds  usecs/call
// calls  [errors]  syscall", and a "total" line; the calls are the fourth
// field and the name the last.
bool parse_strace(const char *file, long &reads, long &writes, long &total) {
  FILE *f = fopen(file, "r");
  if (f == nullptr)
    return false;
  reads = writes = total = -1;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::vector<std::string> field;
    char *save = nullptr;
    for (char *tok = strtok_r(line, " \t\n", &save); tok != nullptr; tok = strtok_r(nullptr, " \t\n", &save))
      field.emplace_back(tok);
    if (field.size() < 5 || field[0].find_first_not_of("0123456789.") != std::string::npos)
      continue;
    long calls = strtol(field[3].c_str(), nullptr, 10);
    if (field.back() == "read")
      reads = calls;
    else if (field.back() == "write")
      writes = calls;
    else if (field.back() == "total")
      total = calls;
  }
  (void)fclose(f);
  return reads >= 0 && writes >= 0 && total >= 0;
}

std::string first_line(const char *file) {
  char line[256] = "";
  FILE *f = fopen(file, "r");
  if (f != nullptr) {
    if (fgets(line, sizeof line, f) == nullptr)
      line[0] = '\0';
    (void)fclose(f);
  }
  line[strcspn(line, "\n")] = '\0';
  return line;
}

} // namespace

void forkcopy_syscalls(benchmark::State &state) {
  long n = state.range(0);
  std::string strace = find_strace();
  if (strace.empty()) {
    state.SkipWithError("strace is not installed: forkcopy's system calls are not counted");
    return;
  }
  long reads = 0, writes = 0, total = 0;
  while (state.KeepRunning()) {
    unlink("small.copy");
    unlink("strace.out");
    make_file("small", n);
    // LeakSanitizer refuses to run under ptrace and fails the exit status
    // of a sanitized build; the count needs no leak check.
    pid_t pid =
        start_child({.argv = {"strace", "-f", "-c", "-o", "strace.out", bin + "/forkcopy", "small", "small.copy"},
                     .file = strace,
                     .stderr_to = sandbox::sink::file,
                     .stderr_file = "strace.err",
                     .file_mode = 0600,
                     .before_exec = [] { return setenv("ASAN_OPTIONS", "detect_leaks=0", 0) == 0 ? 0 : errno; }});
    int ws = wait_child(pid);
    if (!exited0(ws) || !same_bytes("small", "small.copy")) {
      state.SkipWithError(("strace forkcopy: " + describe(ws) + ": " + first_line("strace.err")).c_str());
      break;
    }
    if (!parse_strace("strace.out", reads, writes, total)) {
      state.SkipWithError("strace's summary holds no read, write or total line");
      break;
    }
  }
  if (state.error_occurred())
    return;
  state.counters["bytes"] = static_cast<double>(n);
  state.counters["read"] = static_cast<double>(reads);
  state.counters["write"] = static_cast<double>(writes);
  state.counters["read_extra"] = static_cast<double>(reads - n);
  state.counters["write_extra"] = static_cast<double>(writes - n);
  state.counters["other"] = static_cast<double>(total - reads - writes);
}

} // namespace bench
