// seg1 and seg2: the two attachments and the words seg1 lists, what every kind
// of signal leaves of the segment, and whom seg2's hang-up reaches.

#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <sstream>

#include "harness.h"
#include "seg_checks.h"

namespace {

using lab::status;

using namespace sharedmem;

std::string hex(uintptr_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// seg2 beside a running seg1 may see word 0 before seg1 has stored word 1,
// and then lists word 0 alone.
void expect_seg2_beside_seg1(const std::string &out, pid_t seg1) {
  first_line f = seg2_first(out);
  bool both = out == seg2_text(f, {seg1, 10});
  bool first_only = out == seg2_text(f, {seg1});
  EXPECT_TRUE(both || first_only) << lab::show(out);
}

// [start, end) of every mapping of the segment under key 75 in process pid.
std::vector<std::pair<uintptr_t, uintptr_t>> segment_maps(pid_t pid) {
  std::istringstream f(lab::read_file(sandbox::proc_path(pid, "maps")));
  std::vector<std::pair<uintptr_t, uintptr_t>> v;
  for (std::string line; std::getline(f, line);)
    if (line.find("/SYSV0000004b") != std::string::npos) {
      char *end;
      uintptr_t from = strtoull(line.c_str(), &end, 16);
      v.emplace_back(from, strtoull(end + 1, nullptr, 16));
    }
  return v;
}

// Whether sig is pending for the process or its thread.
bool pending(pid_t pid, int sig) {
  auto m = sandbox::signals_of(pid);
  return m && (sandbox::signal_masks::has(m->pending, sig) || sandbox::signal_masks::has(m->shared_pending, sig));
}

// A stand-in for seg1 that is not seg1: a process of `uid` that has a
// segment attached and waits. It attaches segment `id`; with id < 0, a
// segment of its own under key 75, made in a new IPC namespace (its id is
// then `id_there`); with `private_one`, a new segment under no key.
struct holder {
  pid_t pid = -1;
  int id_there = -1;

  holder(int id, uid_t uid, bool private_one = false) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    // Started as the test's own user, which may make a namespace, and
    // dropped to `uid` by the body.
    sandbox::spawn_options o;
    o.keep_fds = {ready[1]};
    auto c = sandbox::spawn_call(o, [&] {
      if (id < 0 && unshare(CLONE_NEWIPC) != 0)
        return 1;
      if (sandbox::become(uid) != 0)
        return 1;
      // /proc/PID/maps is closed to a process that lacks a capability the
      // target holds, and to anyone but root when the target is undumpable.
      // An exec'd program of the uid holds none and is dumpable; this
      // process, not exec'd, keeps what the test held in its user namespace,
      // and the change of credentials made it undumpable. That change also
      // cleared the death signal.
      if (uid != 0) {
        __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capset, &head, none) != 0)
          return 1;
      }
      prctl(PR_SET_DUMPABLE, 1);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (id < 0 || private_one)
        id = shmget(private_one ? IPC_PRIVATE : lab::key, 32768, IPC_CREAT | 0600);
      if (id < 0 || shmat(id, nullptr, 0) == (void *)-1 || write(ready[1], &id, sizeof id) != sizeof id)
        return 1;
      // A segment under no key goes with its holder, in whatever namespace
      // the test runs (the host's where none can be made).
      if (private_one)
        shmctl(id, IPC_RMID, nullptr);
      for (;;)
        pause();
    });
    close(ready[1]);
    pid = c.pid;
    if (!c.ok() || read(ready[0], &id_there, sizeof id_there) != sizeof id_there)
      ADD_FAILURE() << "the stand-in could not attach a segment " << c.why();
    close(ready[0]);
  }
  holder(const holder &) = delete;
  holder &operator=(const holder &) = delete;
  ~holder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Whether it got a hang-up, as seg::probe tells it of a lab::proc.
  status probe() {
    kill(pid, SIGTERM);
    int ws = 0;
    pid_t got = waitpid(pid, &ws, 0);
    pid = -1;
    return got < 0 ? status{} : status::from_wait(ws);
  }
};

struct seg : lab::test {
  // seg1 asleep in its wait, its three lines written.
  lab::proc waiting_seg1(lab::out to = lab::out::pty) {
    auto p = lab::start({.argv = {"seg1"}, .stdout_to = to});
    EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_rt_sigsuspend)) << p.err();
    if (to == lab::out::pty) {
      EXPECT_TRUE(p.wait_lines(3)) << lab::show(p.out());
    }
    return p;
  }

  // Asleep under the programs' uid: until the exec the child may still be
  // root, and seg2 could not signal it.
  lab::proc sleeper() {
    auto p = lab::start({.argv = {"/bin/sleep", "60"}, .stdout_to = lab::out::null});
    EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_clock_nanosleep));
    return p;
  }

  // Whether the sleeper got a hang-up: any SIGHUP was sent before the probe,
  // and the kernel delivers the lower-numbered pending signal first.
  static status probe(lab::proc &p) {
    p.signal(SIGTERM);
    return p.wait();
  }
};

TEST_F(seg, seg1_alone_lists_both_words_through_its_second_attachment) {
  auto p = waiting_seg1();
  first_line f = expect_seg1(p.out(), {p.pid, 10});
  EXPECT_NE(f.addr1, f.addr2);
  // Where the kernel really mapped the segment: a truncated address fails.
  auto maps = segment_maps(p.pid);
  ASSERT_EQ(maps.size(), 2u);
  std::vector<uintptr_t> starts = {maps[0].first, maps[1].first};
  EXPECT_TRUE((starts == std::vector<uintptr_t>{f.addr1, f.addr2}) ||
              (starts == std::vector<uintptr_t>{f.addr2, f.addr1}))
      << hex(maps[0].first) << " " << hex(maps[1].first);
  for (auto [from, to] : maps)
    EXPECT_EQ(to - from, seg_size);

  int id = lab::shm_id();
  EXPECT_EQ(id, f.shmid);
  shmid_ds ds = lab::shm_stat(id);
  EXPECT_EQ(ds.shm_segsz, seg_size);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_nattch, 2u);
  EXPECT_EQ(words(id, 3), (std::vector<int>{p.pid, 10, 0}));
  EXPECT_FALSE(p.ended());
}

struct signal_case {
  const char *name;
  int sig;
  status st;
  bool segment_left;
};

std::vector<signal_case> signal_cases() {
  std::vector<signal_case> v;
  for (int sig = 1; sig <= 22; sig++)
    if (sig != SIGKILL && sig != SIGSTOP)
      v.push_back({sigabbrev_np(sig), sig, status::exit_code(128 + sig), false});
  v.push_back({"KILL", SIGKILL, status::killed_by(SIGKILL), true});
  // Not caught: their default action ends seg1 without cleanup.
  for (int sig : {SIGVTALRM, SIGPROF, SIGIO, SIGPWR})
    v.push_back({sigabbrev_np(sig), sig, status::killed_by(sig), true});
  v.push_back({"RTMIN", SIGRTMIN, status::killed_by(SIGRTMIN), true});
  return v;
}

void PrintTo(const signal_case &c, std::ostream *os) { *os << c.name; }

struct seg1_signal : seg, ::testing::WithParamInterface<signal_case> {};

TEST_P(seg1_signal, during_the_wait) {
  auto p = waiting_seg1();
  int id = lab::shm_id();
  ASSERT_GE(id, 0);
  p.signal(GetParam().sig);
  EXPECT_EQ(p.wait(), GetParam().st);
  EXPECT_EQ(lab::shm_id(), GetParam().segment_left ? id : -1);
  expect_seg1(p.out(), {p.pid, 10});
}

INSTANTIATE_TEST_SUITE_P(each, seg1_signal, ::testing::ValuesIn(signal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A segment of another user (root), open to all: seg1 runs on it as on its
// own, but the kernel refuses its removal. seg1 says so on stderr, still ends
// with 128+N, and the segment stays with its owner.
TEST_F(seg, seg1_that_cannot_remove_the_segment_says_so) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the segment of another user is made by root: the tests do not run as root";
  int id = lab::make_shm(seg_size, 0666, 0);
  auto p = waiting_seg1();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), status::exit_code(128 + SIGINT));
  EXPECT_TRUE(lab::same_bytes(p.err(), expected::error_line("seg1", "shmctl", EPERM)));
  EXPECT_EQ(lab::shm_id(), id);
  EXPECT_EQ(lab::shm_stat(id).shm_perm.uid, 0u);
}

TEST_F(seg, seg1_stopped_keeps_the_segment_until_continued) {
  auto p = waiting_seg1();
  int id = lab::shm_id();
  p.signal(SIGSTOP);
  EXPECT_TRUE(lab::eventually([&] { return lab::state(p.pid) == 'T'; }));
  EXPECT_EQ(lab::shm_id(), id);
  p.signal(SIGCONT);
  EXPECT_EQ(p.wait(), status::exit_code(128 + SIGCONT));
  EXPECT_EQ(lab::shm_id(), -1);
}

TEST_F(seg, seg1_ignores_winch_and_urg) {
  auto p = waiting_seg1();
  int id = lab::shm_id();
  for (int sig : {SIGWINCH, SIGURG}) {
    p.signal(sig);
    // A handler would take the signal off the pending set and end seg1.
    EXPECT_TRUE(lab::eventually([&] { return !pending(p.pid, sig); }));
  }
  EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_rt_sigsuspend));
  EXPECT_EQ(lab::shm_id(), id);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), status::exit_code(128 + SIGINT));
  expect_seg1(p.out(), {p.pid, 10});
}

TEST_F(seg, seg1_killed_leaves_its_words_and_the_next_seg1_takes_the_segment) {
  auto first = waiting_seg1();
  int id = lab::shm_id();
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(), status::killed_by(SIGKILL));
  ASSERT_EQ(lab::shm_id(), id);
  EXPECT_EQ(words(id, 3), (std::vector<int>{first.pid, 10, 0}));

  auto second = waiting_seg1();
  EXPECT_EQ(expect_seg1(second.out(), {second.pid, 10}).shmid, id);
  EXPECT_EQ(words(id, 3), (std::vector<int>{second.pid, 10, 0}));
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(), status::exit_code(128 + SIGINT));
  EXPECT_EQ(lab::shm_id(), -1);
}

TEST_F(seg, seg1_redirected_output_arrives_when_it_ends) {
  auto p = waiting_seg1(lab::out::file);
  EXPECT_EQ(lab::read_file(path("out")), "");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), status::exit_code(128 + SIGINT));
  expect_seg1(lab::read_file(path("out")), {p.pid, 10});
}

// A segment already under the key that seg1 cannot take: it says why on
// stderr, prints nothing, and leaves that segment alone.
struct refusal {
  const char *name;
  size_t size;
  bool others; // made by another uid, mode 0600
  std::string err;
};

void PrintTo(const refusal &c, std::ostream *os) { *os << c.name; }

struct seg1_refused : seg, ::testing::WithParamInterface<refusal> {};

TEST_P(seg1_refused, by_shmget) {
  const refusal &c = GetParam();
  auto owner = c.others ? lab::other_user() : lab::user();
  if (!owner)
    GTEST_SKIP() << "needs a second uid (run as root)";
  int id = lab::make_shm(c.size, 0600, *owner);
  auto r = lab::run({.argv = {"seg1"}});
  EXPECT_EQ(r.st, status::exit_code(1));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
  EXPECT_TRUE(lab::same_bytes(r.err, c.err));
  EXPECT_EQ(lab::shm_id(), id);
}

INSTANTIATE_TEST_SUITE_P(
    each, seg1_refused,
    ::testing::Values(refusal{"smaller", seg_size - 4096, false, expected::error_line("seg1", "shmget", EINVAL)},
                      refusal{"other_uid", seg_size, true, expected::error_line("seg1", "shmget", EACCES)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(seg, seg1_segment_is_closed_to_other_uids) {
  auto other = lab::other_user();
  if (!other)
    GTEST_SKIP() << "needs a second uid (run as root)";
  auto p = waiting_seg1();
  for (int want : {0400, 0200})
    EXPECT_EQ(lab::as_user(*other, [&] { return shmget(lab::key, 0, want) < 0 ? errno : 0; }), EACCES)
        << std::oct << want;
}

TEST_F(seg, seg1_stops_listing_at_the_segment_end) {
  int id = lab::make_shm(seg_size, 0600, lab::user());
  size_t n = seg_size / 4;
  store(id, 0, std::vector<int>(n, 7));
  auto p = waiting_seg1(lab::out::file);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), status::exit_code(128 + SIGINT));
  std::string out = lab::read_file(path("out"));
  std::vector<int> values(n, 7);
  values[0] = p.pid;
  values[1] = 10;
  std::string want = seg1_text(seg1_first(out), values);
  auto got = lab::lines(out);
  EXPECT_TRUE(want == out) << got.size() << " lines, the last " << lab::show(got.empty() ? "" : got.back());
}

// Words are signed: a segment that holds negative words after seg1's two
// shows them with their sign, down to the most negative.
TEST_F(seg, seg1_lists_negative_words_signed) {
  int id = lab::make_shm(seg_size, 0600, lab::user());
  store(id, 2, {-5, INT32_MIN, -1});
  auto p = waiting_seg1();
  expect_seg1(p.out(), {p.pid, 10, -5, INT32_MIN, -1});
}

TEST_F(seg, seg2_after_seg1_lists_both_words_and_hangs_up_seg1) {
  auto s1 = waiting_seg1();
  int id = lab::shm_id();
  auto r = lab::run({.argv = {"seg2"}, .stdout_to = lab::out::pipe});
  // Returning from main, not dying by its own hang-up, flushes the pipe.
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_EQ(expect_seg2(r.out, {s1.pid, 10}).shmid, id);
  EXPECT_EQ(s1.wait(), status::exit_code(128 + SIGHUP));
  EXPECT_EQ(lab::shm_id(), -1);
}

TEST_F(seg, seg2_first_is_silent_until_seg1_makes_the_segment) {
  auto s2 = lab::start({.argv = {"seg2"}});
  EXPECT_TRUE(lab::eventually(s2.pid, [&] { return spinning(s2.pid); }));
  EXPECT_TRUE(lab::same_bytes(s2.out(), ""));
  auto s1 = lab::start({.argv = {"seg1"}});
  EXPECT_EQ(s2.wait(), status::exit_code(0));
  expect_seg2_beside_seg1(s2.out(), s1.pid);
  EXPECT_EQ(s1.wait(), status::exit_code(128 + SIGHUP));
  expect_seg1(s1.out(), {s1.pid, 10});
  EXPECT_EQ(lab::shm_id(), -1);
}

TEST_F(seg, seg2_retries_past_a_segment_too_small_for_it) {
  int small = lab::make_shm(16384, 0600, lab::user());
  auto s2 = lab::start({.argv = {"seg2"}});
  EXPECT_TRUE(lab::eventually(s2.pid, [&] { return spinning(s2.pid); }));
  EXPECT_TRUE(lab::same_bytes(s2.out(), ""));
  EXPECT_EQ(lab::shm_stat(small).shm_nattch, 0u);
  ASSERT_EQ(shmctl(small, IPC_RMID, nullptr), 0);
  auto s1 = lab::start({.argv = {"seg1"}});
  EXPECT_EQ(s2.wait(), status::exit_code(0));
  expect_seg2_beside_seg1(s2.out(), s1.pid);
  EXPECT_EQ(s1.wait(), status::exit_code(128 + SIGHUP));
}

TEST_F(seg, seg2_waits_for_word_0_reading_it_anew) {
  int id = lab::make_shm(seg_size, 0600, lab::user());
  auto s2 = lab::start({.argv = {"seg2"}});
  ASSERT_TRUE(s2.wait_lines(1)) << lab::show(s2.out());
  first_line f = seg2_first(s2.out());
  EXPECT_EQ(f.shmid, id);
  auto maps = segment_maps(s2.pid);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].first, f.addr1) << hex(maps[0].first);
  EXPECT_EQ(maps[0].second - maps[0].first, seg_size);
  EXPECT_EQ(lab::lines(s2.out()).size(), 1u);
  EXPECT_FALSE(s2.ended());

  holder h(id, lab::user());
  store(id, 1, {10});
  store(id, 0, {h.pid});
  EXPECT_EQ(s2.wait(), status::exit_code(0));
  expect_seg2(s2.out(), {h.pid, 10});
  EXPECT_EQ(h.probe(), status::killed_by(SIGHUP));
}

// seg2 named in word 0 itself (it has the segment attached) lists and
// returns: it never hangs up on itself.
TEST_F(seg, seg2_named_in_word_0_ends_with_its_list) {
  int id = lab::make_shm(32768, 0600, lab::user());
  auto s2 = lab::start({.argv = {"seg2"}, .stdout_to = lab::out::pipe});
  ASSERT_TRUE(lab::eventually(s2.pid, [&] { return spinning(s2.pid); }));
  store(id, 1, {10});
  store(id, 0, {s2.pid});
  EXPECT_EQ(s2.wait(), status::exit_code(0));
  expect_seg2(s2.out(), {s2.pid, 10});
}

TEST_F(seg, seg2_in_a_shared_group_hangs_up_only_seg1) {
  auto sl = sleeper();
  auto s1 = waiting_seg1();
  auto r = lab::run({.argv = {"seg2"}, .stdout_to = lab::out::pipe, .pgid = sl.pid});
  EXPECT_EQ(r.st, status::exit_code(0));
  expect_seg2(r.out, {s1.pid, 10});
  EXPECT_EQ(s1.wait(), status::exit_code(128 + SIGHUP));
  EXPECT_EQ(probe(sl), status::killed_by(SIGTERM));
}

// Whom seg2 hangs up on. Word 0 names a stand-in for seg1 (not seg1
// itself, so that word 0 can be anything), and the words are there before
// seg2 starts. seg2 believes word 0 only from a segment that its own uid made
// and owns, only as a single process, and only when that process has this
// very segment attached: a `sleep` that inherited the id of a killed seg1
// has not; a process with another segment attached, or with a segment of
// the same key and id in another IPC namespace, has not this one.
struct trust_case {
  const char *name;
  enum { user, other, other_made_given_to_user, root } maker;
  enum { attached, sleeping, private_segment, other_namespace } standin;
  bool negative; // word 0 holds minus the stand-in's process group
  bool seg2_as_root;
  bool hangs_up;
};

void PrintTo(const trust_case &c, std::ostream *os) { *os << c.name; }

struct seg2_trust : seg, ::testing::WithParamInterface<trust_case> {};

TEST_P(seg2_trust, word_0) {
  const trust_case &c = GetParam();
  bool root = geteuid() == 0;
  if ((c.maker == trust_case::other || c.maker == trust_case::other_made_given_to_user) && !lab::other_user())
    GTEST_SKIP() << "needs a second uid (run as root)";
  if ((c.maker == trust_case::root || c.seg2_as_root) && !root)
    GTEST_SKIP() << "needs root";
  if (c.standin == trust_case::other_namespace && !lab::own_namespace())
    GTEST_SKIP() << "needs a second IPC namespace, and none can be made here";
  int id = -1;
  switch (c.maker) {
  case trust_case::user:
    id = lab::make_shm(32768, 0600, lab::user());
    break;
  case trust_case::other:
    id = lab::make_shm(32768, 0666, *lab::other_user());
    break;
  case trust_case::other_made_given_to_user: {
    id = lab::make_shm(32768, 0600, *lab::other_user());
    shmid_ds ds = lab::shm_stat(id);
    ds.shm_perm.uid = lab::user();
    ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0) << strerror(errno);
    break;
  }
  case trust_case::root:
    id = lab::make_shm(32768, 0600, 0);
    break;
  }
  ASSERT_GE(id, 0);

  uid_t as = c.maker == trust_case::root ? 0 : lab::user();
  std::optional<holder> h;
  lab::proc sl;
  pid_t standin = -1;
  switch (c.standin) {
  case trust_case::attached:
    standin = h.emplace(id, as).pid;
    break;
  case trust_case::sleeping:
    standin = (sl = sleeper()).pid;
    break;
  case trust_case::private_segment:
    standin = h.emplace(id, as, /* private_one */ true).pid;
    break;
  case trust_case::other_namespace:
    standin = h.emplace(-1, as).pid;
    ASSERT_EQ(h->id_there, id) << "the other namespace's segment has another id: nothing to tell apart";
    break;
  }
  int word0 = c.negative ? -standin : standin;
  store(id, 0, {word0, 10});

  lab::options o{.argv = {"seg2"}, .stdout_to = lab::out::pipe};
  if (c.seg2_as_root)
    o.uid = 0;
  auto r = lab::run(o);
  EXPECT_EQ(r.st, status::exit_code(0));
  expect_seg2(r.out, {word0, 10});
  EXPECT_EQ(h ? h->probe() : probe(sl), status::killed_by(c.hangs_up ? SIGHUP : SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    each, seg2_trust,
    ::testing::Values(
        trust_case{"own_segment", trust_case::user, trust_case::attached, false, false, true},
        trust_case{"a_sleep_without_the_segment", trust_case::user, trust_case::sleeping, false, false, false},
        trust_case{"another_segment_attached", trust_case::user, trust_case::private_segment, false, false, false},
        trust_case{"the_same_id_in_another_namespace", trust_case::user, trust_case::other_namespace, false, false,
                   false},
        trust_case{"negative_word", trust_case::user, trust_case::attached, true, false, false},
        trust_case{"other_uids_segment", trust_case::other, trust_case::attached, false, false, false},
        trust_case{"made_by_other_uid_owned_by_us", trust_case::other_made_given_to_user, trust_case::attached, false,
                   false, false},
        trust_case{"root_and_a_users_segment", trust_case::user, trust_case::attached, false, true, false},
        trust_case{"root_and_roots_segment", trust_case::root, trust_case::attached, false, true, true},
        trust_case{"root_and_a_sleep_without_roots_segment", trust_case::root, trust_case::sleeping, false, true,
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(seg, seg2_stops_listing_at_the_segment_end) {
  // Negative words: seg2 signals nobody after the listing.
  size_t n = 32768 / 4;
  int id = lab::make_shm(32768, 0600, lab::user());
  store(id, 0, std::vector<int>(n, -7));
  auto r = lab::run({.argv = {"seg2"}, .stdout_to = lab::out::file});
  EXPECT_EQ(r.st, status::exit_code(0));
  std::string out = lab::read_file(path("out"));
  first_line f = seg2_first(out);
  std::string want = seg2_text(f, std::vector<int>(n, -7));
  auto got = lab::lines(out);
  EXPECT_TRUE(want == out) << got.size() << " lines, the last " << lab::show(got.empty() ? "" : got.back());
}

} // namespace
