// What the seg tests share. See seg_checks.h.

#include "seg_checks.h"

#include <sys/shm.h>

#include <errno.h>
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
  for (int look = 0; look < 5; look++) {
    if (look > 0)
      usleep(2000);
    auto st = sandbox::stat_of(pid);
    if (!st || st->nice() != 19 || st->state != 'R')
      return false;
  }
  return true;
}

} // namespace sharedmem
