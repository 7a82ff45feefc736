// Hostile input to seg1 and seg2: every argument form, segments under the
// key of other sizes and owners than seg1 makes, and word 0 naming another
// process or none.

#include <sys/shm.h>
#include <sys/syscall.h>

#include <errno.h>
#include <signal.h>
#include <string.h>

#include "hostile.h"
#include "seg_checks.h"

namespace {

using namespace lab;
using namespace sharedmem;

void fill(int id, const std::vector<int> &w) { store(id, 0, w); }

void segment_is(int id, size_t size, uid_t owner) {
  ASSERT_EQ(lab::shm_id(), id);
  auto ds = lab::shm_stat(id);
  EXPECT_EQ(ds.shm_segsz, size);
  EXPECT_EQ(ds.shm_perm.uid, owner);
}

// A sleeping process of the programs' user, for seg2's hang-up to reach or
// spare.
lab::proc &bystander(scene &s) {
  s.bystanders.push_back(lab::start({.argv = {"/bin/sleep", "1000"}, .stdout_to = lab::out::null}));
  EXPECT_TRUE(lab::wait_in_syscall(s.bystanders.back().pid, SYS_clock_nanosleep));
  return s.bystanders.back();
}

constexpr size_t kib4 = 4096, gib = size_t{1} << 30, small = 32768;

std::vector<row> rows() {
  auto segment = [](size_t size, const std::vector<int> &words = {}, int mode = 0600, bool foreign = false) {
    return [size, words, mode, foreign](scene &s) {
      s.id = lab::make_shm(size, mode, foreign ? other() : lab::user());
      if (!words.empty())
        fill(s.id, words);
    };
  };
  auto kept = [](size_t size, const std::vector<int> &words = {}, bool foreign = false) {
    return [size, words, foreign](scene &s) {
      segment_is(s.id, size, foreign ? other() : lab::user());
      if (!words.empty()) {
        EXPECT_EQ(sharedmem::words(s.id, words.size()), words);
      }
    };
  };
  auto full = counting(seg_size / 4, 1);
  auto full_small = counting(small / 4, 1);
  // seg1 stores its pid and 10 over words 0 and 1, and lists to the end.
  auto seg1_over = [](const std::vector<int> &w) {
    return [w](scene &, lab::proc &p) {
      p.wait_lines(static_cast<int>(w.size()) + 1);
      auto words = w;
      words[0] = p.pid;
      words[1] = 10;
      expect_seg1(p.out(), words);
    };
  };
  auto seg1_new = [](scene &, lab::proc &p) {
    p.wait_lines(3);
    expect_seg1(p.out(), {p.pid, 10});
  };
  auto seg2_line1 = [](scene &, lab::proc &p) {
    p.wait_lines(1);
    expect_seg2(p.out(), {});
  };
  // A segment whose word 0 names a bystander of the programs' user: seg2
  // lists every word and never hangs up on it, as the bystander has not
  // attached the segment.
  auto naming = [](size_t size, int mode, bool foreign) {
    return [size, mode, foreign](scene &s) {
      s.id = lab::make_shm(size, mode, foreign ? other() : lab::user());
      auto w = counting(size / 4, 1);
      w[0] = bystander(s).pid;
      fill(s.id, w);
    };
  };
  auto lists_all = [](scene &s, lab::proc &p) {
    auto w = counting(small / 4, 1);
    w[0] = s.bystanders.at(0).pid;
    expect_seg2(p.out(), w);
  };
  auto spared = [](scene &s) {
    EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process named by another user's segment";
    EXPECT_EQ(lab::shm_stat(s.id).shm_nattch, 0u);
  };
  // Word 0 of its own segment below 1: kill() would reach a process group,
  // or with -1 every process of the user. seg2 lists the word and sends
  // nothing.
  auto below_one = [](bool all) {
    return [all](scene &s) {
      s.id = lab::make_shm(small, 0600, lab::user());
      fill(s.id, {all ? -1 : -bystander(s).pid, 0});
      if (all)
        bystander(s);
    };
  };
  auto lists_below_one = [](scene &s, lab::proc &p) { expect_seg2(p.out(), {words(s.id, 1).at(0)}); };
  auto nobody_hit = [](scene &s) {
    EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process group";
  };
  std::vector<row> rows = {
      {"seg1_ignores_every_argument_form", with("seg1", junk), nullptr, sleeps_in(SYS_rt_sigsuspend),
       [](scene &, lab::proc &p) {
         p.wait_lines(3);
         expect_seg1(p.out(), {p.pid, 10});
       },
       nullptr},
      {"seg2_ignores_every_argument_form", with("seg2", junk), nullptr, spins(spinning), prints(""),
       [](scene &) { EXPECT_EQ(lab::shm_id(), -1); }},
      {"seg1_with_a_segment_of_4k",
       {"seg1"},
       segment(kib4, counting(1024, 5)),
       ends(1),
       complains(expected::error_line("seg1", "shmget", EINVAL)),
       kept(kib4, counting(1024, 5))},
      {"seg2_with_a_segment_of_4k",
       {"seg2"},
       segment(kib4, counting(1024, 5)),
       spins(spinning),
       prints(""),
       kept(kib4, counting(1024, 5))},
      // Pages are not touched until written: seg1 writes two words and stops
      // its list at the first zero.
      {"seg1_with_a_segment_of_1g", {"seg1"}, segment(gib), sleeps_in(SYS_rt_sigsuspend), seg1_new, kept(gib)},
      {"seg2_with_a_segment_of_1g", {"seg2"}, segment(gib), spins(spinning), seg2_line1, kept(gib)},
      {"seg1_with_a_segment_of_nonzero_words",
       {"seg1"},
       segment(seg_size, full),
       sleeps_in(SYS_rt_sigsuspend),
       seg1_over(full),
       [](scene &s) {
         auto w = words(s.id, seg_size / 4);
         ASSERT_EQ(w.size(), seg_size / 4);
         EXPECT_EQ(std::vector<int>(w.begin() + 2, w.end()), counting(seg_size / 4 - 2, 3));
       }},
      {"seg2_with_minus_a_group_in_word_0", {"seg2"}, below_one(false), ends(0), lists_below_one, nobody_hit},
      {"seg2_with_minus_1_in_word_0", {"seg2"}, below_one(true), ends(0), lists_below_one, nobody_hit},
      {"seg2_with_its_own_segment_of_nonzero_words",
       {"seg2"},
       naming(small, 0600, false),
       ends(0),
       lists_all,
       [](scene &s) {
         EXPECT_TRUE(lab::alive(s.bystanders.at(0).pid)) << "seg2 signalled a process without the segment";
         auto w = counting(small / 4, 1);
         w[0] = s.bystanders.at(0).pid;
         EXPECT_EQ(words(s.id, small / 4), w);
       }},
      {"seg1_with_another_users_segment_0600",
       {"seg1"},
       segment(seg_size, {}, 0600, true),
       ends(1),
       complains(expected::error_line("seg1", "shmget", EACCES)),
       kept(seg_size, {}, true),
       true},
      {"seg2_with_another_users_segment_0600",
       {"seg2"},
       segment(small, full_small, 0600, true),
       spins(spinning),
       prints(""),
       kept(small, full_small, true),
       true},
  };
  for (int mode : {0666, 0777}) {
    std::string m = octal(mode);
    rows.push_back({"seg1_with_another_users_segment_" + m,
                    {"seg1"},
                    segment(seg_size, {}, mode, true),
                    sleeps_in(SYS_rt_sigsuspend),
                    seg1_new,
                    kept(seg_size, {}, true),
                    true});
    rows.push_back({"seg2_with_another_users_segment_" + m,
                    {"seg2"},
                    naming(small, mode, true),
                    ends(0),
                    lists_all,
                    spared,
                    true});
  }
  return rows;
}

TEST_P(hostile, input) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(seg, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
