// What the seg tests share. See seg_checks.h.

#include "seg_checks.h"

#include <sys/shm.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace sharedmem {

namespace {

first_line read_first(const std::optional<first_line> &f, const std::string &out, const std::string &anew) {
  if (!f) {
    ADD_FAILURE() << "no line 1 in " << lab::show(out.substr(0, 200));
    return {};
  }
  EXPECT_EQ(f->text, anew);
  return *f;
}

} // namespace

first_line seg1_first(const std::string &out) {
  auto f = expected::read_seg1_first(out);
  return read_first(f, out, f ? seg1_text(*f, {}) : "");
}

first_line seg2_first(const std::string &out) {
  auto f = expected::read_seg2_first(out);
  return read_first(f, out, f ? seg2_text(*f, {}) : "");
}

std::string seg1_text(const first_line &f, const std::vector<int> &values) {
  return expected::seg1_first(f.shmid, f.addr1, f.addr2) + expected::seg_list("seg1", f.addr2, values);
}

std::string seg2_text(const first_line &f, const std::vector<int> &values) {
  return expected::seg2_first(f.shmid, f.addr1) + expected::seg_list("seg2", f.addr1, values);
}

first_line expect_seg1(const std::string &out, const std::vector<int> &values) {
  first_line f = seg1_first(out);
  EXPECT_TRUE(lab::same_bytes(out, seg1_text(f, values)));
  return f;
}

first_line expect_seg2(const std::string &out, const std::vector<int> &values) {
  first_line f = seg2_first(out);
  EXPECT_TRUE(lab::same_bytes(out, seg2_text(f, values)));
  return f;
}

std::vector<int> words(int id, size_t n) {
  void *a = shmat(id, nullptr, SHM_RDONLY);
  if (a == reinterpret_cast<void *>(-1)) {
    ADD_FAILURE() << "shmat " << id << ": " << strerror(errno);
    return {};
  }
  auto *w = static_cast<volatile int *>(a);
  std::vector<int> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(int{w[i]});
  shmdt(a);
  return v;
}

void store(int id, size_t from, const std::vector<int> &values) {
  void *a = shmat(id, nullptr, 0);
  if (a == reinterpret_cast<void *>(-1)) {
    ADD_FAILURE() << "shmat " << id << ": " << strerror(errno);
    return;
  }
  auto *w = static_cast<volatile int *>(a);
  for (size_t i = 0; i < values.size(); i++)
    w[from + i] = values[i];
  shmdt(a);
}

bool spinning(pid_t pid) {
  // Any sleep, however short, is a voluntary context switch: none while it
  // ran a millisecond (on the processor, per /proc/PID/schedstat) is a
  // stronger sign of a loop than more looks at its state. At nice 19 on busy
  // processors that millisecond may take long to come: the looks grow apart.
  auto switches = [pid] { return sandbox::status_field(pid, "voluntary_ctxt_switches"); };
  auto ran_ns = [pid] {
    return strtoull(sandbox::read_file(sandbox::proc_path(pid, "schedstat")).c_str(), nullptr, 10);
  };
  auto ready = [pid] {
    auto st = sandbox::stat_of(pid);
    return st && st->nice() == 19 && st->state == 'R';
  };
  auto before = switches();
  unsigned long long from = ran_ns();
  if (!before || !ready())
    return false;
  for (int pause_us = 1000; pause_us <= 64000; pause_us *= 2) {
    usleep(static_cast<useconds_t>(pause_us));
    if (!ready() || switches() != before)
      return false;
    if (ran_ns() - from >= 1'000'000)
      return true;
  }
  return false;
}

} // namespace sharedmem
