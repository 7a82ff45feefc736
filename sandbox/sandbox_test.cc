// The sandbox itself, where a fault would hide behind the programs: an exec
// that fails must say so with its errno, a dropped uid must be dropped for
// good, the namespace must be another one, and a started program must begin
// from the default signal state whatever its parent had.

#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox/ns.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "sandbox/sysv.h"
#include "sandbox/tracefs.h"
#include "sandbox/turn.h"

namespace {

using sandbox::sink;
using sandbox::status;
// How long any wait may take.
constexpr std::chrono::seconds patience{10};

constexpr uid_t nobody = 65534;

// Polls until `cond` holds, for at most 10 s.
template <class F> bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

status reap(pid_t pid) {
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid)
    return {};
  return status::from_wait(ws);
}

// Everything on a descriptor until its end (EIO on a terminal), for at most 10 s.
std::string drain(int fd) {
  std::string bytes;
  auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 100);
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0)
      bytes.append(chunk, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN)
      break;
  }
  close(fd);
  return bytes;
}

std::string temp_dir() {
  std::string pattern = "/tmp/sandbox-test-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

// --- a start that fails says where and why, and leaves nothing behind ---

struct failed_start {
  const char *name;
  sandbox::spawn_options options;
  const char *step;
  int error;
};

void PrintTo(const failed_start &c, std::ostream *os) { *os << c.name; }

std::vector<failed_start> failed_starts() {
  std::vector<failed_start> v;
  v.push_back({"no_such_program", {.argv = {"/nonexistent/program"}}, "exec", ENOENT});
  v.push_back({"not_executable", {.argv = {"/dev/null"}}, "exec", EACCES});
  v.push_back({"not_in_path",
               {.argv = {"no-such-program-here"},
                .search_path = true,
                .before_exec =
                    [] {
                      // The hook's environment is the exec's: a PATH of one directory, readable to anyone.
                      return setenv("PATH", "/usr/bin", 1) == 0 ? 0 : errno;
                    }},
               "exec",
               ENOENT});
  v.push_back({"no_such_directory", {.argv = {"/bin/true"}, .cwd = "/nonexistent"}, "chdir", ENOENT});
  v.push_back({"file_in_no_directory",
               {.argv = {"/bin/true"}, .stdout_to = sink::file, .stdout_file = "/nonexistent/out"},
               "open /nonexistent/out",
               ENOENT});
  v.push_back({"group_that_is_not_there", {.argv = {"/bin/true"}, .group = 999999}, "setpgid", EPERM});
  v.push_back({"hook_refuses", {.argv = {"/bin/true"}, .before_exec = [] { return EXDEV; }}, "before_exec", EXDEV});
  return v;
}

class spawn_fails : public ::testing::TestWithParam<failed_start> {};

TEST_P(spawn_fails, with_the_step_and_its_errno) {
  const failed_start &c = GetParam();
  // The child's errno is the calling thread's while they share memory: the
  // report carries it, and the caller's stays.
  errno = EDOM;
  sandbox::child ch = sandbox::spawn(c.options);
  EXPECT_EQ(errno, EDOM) << "the caller's errno after the start, as " << strerror(errno);
  EXPECT_FALSE(ch.ok());
  EXPECT_EQ(ch.failed, c.step);
  EXPECT_EQ(ch.error, c.error) << ch.why();
  EXPECT_EQ(ch.pid, -1);
  // The failed child is reaped already: nothing is left to wait for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(sandbox, spawn_fails, ::testing::ValuesIn(failed_starts()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(spawn, why_names_the_step_and_the_error) {
  sandbox::child ch = sandbox::spawn({.argv = {"/nonexistent/program"}});
  EXPECT_EQ(ch.why(), "exec: No such file or directory");
}

// --- where standard output goes ---

struct output_case {
  const char *name;
  sink to;
};

void PrintTo(const output_case &c, std::ostream *os) { *os << c.name; }

class spawn_output : public ::testing::TestWithParam<output_case> {};

// A terminal in raw mode passes "\n" as it is, and every stream gets the
// bytes in their order, the error stream included.
TEST_P(spawn_output, holds_the_bytes_as_written) {
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  sandbox::spawn_options o{.argv = {"/bin/sh", "-c", "printf 'a\\nb\\tc\\n'; printf 'e\\n' >&2"},
                           .stdout_to = GetParam().to,
                           .stderr_to = sink::same_as_stdout,
                           .stdout_file = dir + "/out"};
  sandbox::child ch = sandbox::spawn(o);
  ASSERT_TRUE(ch.ok()) << ch.why();
  std::string got = ch.out >= 0 ? drain(ch.out) : "";
  EXPECT_EQ(reap(ch.pid), status::exit_code(0));
  if (GetParam().to == sink::file)
    got = sandbox::read_file(dir + "/out");
  EXPECT_EQ(got, GetParam().to == sink::null ? "" : "a\nb\tc\ne\n");
  unlink((dir + "/out").c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(sandbox, spawn_output,
                         ::testing::Values(output_case{"pty", sink::pty}, output_case{"pipe", sink::pipe},
                                           output_case{"file", sink::file}, output_case{"null", sink::null}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- what the child starts from ---

// The parent blocks one signal, ignores another and catches a third; the
// program, asleep, holds none of that, only the one it was told to ignore.
TEST(spawn, program_starts_from_default_signals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, handler{}, old_int{}, old_term{};
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGTERM, &handler, &old_term);

  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}, .ignore = {SIGPIPE}});

  sigprocmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_TRUE(eventually([&] { return sandbox::syscall_of(ch.pid) == SYS_clock_nanosleep; }));
  auto masks = sandbox::signals_of(ch.pid);
  ASSERT_TRUE(masks.has_value());
  EXPECT_EQ(masks->blocked, 0u);
  EXPECT_EQ(masks->ignored, uint64_t{1} << (SIGPIPE - 1));
  EXPECT_EQ(masks->caught, 0u);
  kill(ch.pid, SIGTERM);
  EXPECT_EQ(reap(ch.pid), status::killed_by(SIGTERM));
}

// The call a program sleeps in, by the name a person knows it by: the C
// library's wrappers make other calls than their names say.
TEST(call_name, names_the_c_library_call) {
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_TRUE(eventually([&] { return sandbox::syscall_of(ch.pid) == SYS_clock_nanosleep; }));
  EXPECT_STREQ(sandbox::call_name(SYS_clock_nanosleep), "sleep");
  EXPECT_STREQ(sandbox::call_name(SYS_semtimedop), "semop");
  EXPECT_STREQ(sandbox::call_name(SYS_openat), "open");
  EXPECT_EQ(sandbox::call_name(SYS_getpid), nullptr);
  kill(ch.pid, SIGKILL);
  reap(ch.pid);
}

TEST(spawn, child_leads_a_new_group_or_joins_one) {
  sandbox::child leader = sandbox::spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(leader.ok()) << leader.why();
  sandbox::child member = sandbox::spawn({.argv = {"/bin/sleep", "1000"}, .group = leader.pid});
  ASSERT_TRUE(member.ok()) << member.why();
  EXPECT_EQ(sandbox::stat_of(leader.pid)->group(), leader.pid);
  EXPECT_EQ(sandbox::stat_of(member.pid)->group(), leader.pid);
  kill(-leader.pid, SIGKILL);
  EXPECT_EQ(reap(leader.pid), status::killed_by(SIGKILL));
  EXPECT_EQ(reap(member.pid), status::killed_by(SIGKILL));
}

// Only the kept descriptors reach the child; a pipe the parent left open
// without close-on-exec does not, or a reader would never see its end.
TEST(spawn, child_holds_only_its_streams_and_the_kept_descriptors) {
  int leak[2], kept[2];
  ASSERT_EQ(pipe(leak), 0);
  ASSERT_EQ(pipe(kept), 0);
  sandbox::child ch = sandbox::spawn_call({.keep_fds = {kept[1]}}, [&] {
    bool leak_closed = fcntl(leak[0], F_GETFD) < 0 && fcntl(leak[1], F_GETFD) < 0;
    bool kept_open = fcntl(kept[1], F_GETFD) == 0; // and no longer close-on-exec
    return leak_closed && kept_open ? 0 : 1;
  });
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_EQ(reap(ch.pid), status::exit_code(0));
  for (int fd : {leak[0], leak[1], kept[0], kept[1]})
    close(fd);
}

// --- credentials ---

// Real, effective and saved ids all change, the supplementary groups go,
// and the death signal survives, being set after the change.
TEST(spawn, uid_drop_is_for_good) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can become another user";
  // A supplementary group for the child to inherit and lose.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  gid_t extra = 65533;
  ASSERT_EQ(setgroups(1, &extra), 0);
  sandbox::child ch = sandbox::spawn_call({.uid = nobody}, [] {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    int death = 0;
    prctl(PR_GET_PDEATHSIG, &death);
    bool ids = r == nobody && e == nobody && s == nobody && rg == nobody && eg == nobody && sg == nobody;
    bool back = setuid(0) != 0; // no way back to root
    return (ids ? 0 : 1) | (getgroups(0, nullptr) == 0 ? 0 : 2) | (death == SIGKILL ? 0 : 4) | (back ? 0 : 8);
  });
  setgroups(groups.size(), groups.data());
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_EQ(reap(ch.pid), status::exit_code(0)) << "1: ids, 2: groups, 4: death signal, 8: setuid(0) worked";
}

TEST(spawn, exec_keeps_the_dropped_uid) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can become another user";
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}, .uid = nobody});
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_EQ(sandbox::status_field(ch.pid, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(sandbox::status_field(ch.pid, "Gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(sandbox::status_field(ch.pid, "Groups"), "");
  kill(ch.pid, SIGKILL);
  reap(ch.pid);
}

// A program asked for a user, umask, directory and group has them, and no
// supplementary group; its parent has none of it.
TEST(spawn, program_gets_what_was_asked_and_the_parent_keeps_its_own) {
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  mode_t mask = umask(022);
  sigset_t mask_before, mask_after;
  sigprocmask(SIG_SETMASK, nullptr, &mask_before);
  int held[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  std::optional<std::string> uid = sandbox::status_field(getpid(), "Uid");
  bool root = geteuid() == 0;

  sandbox::child leader = sandbox::spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(leader.ok()) << leader.why();
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"},
                                      .cwd = dir,
                                      .group = leader.pid,
                                      .uid = root ? std::optional<uid_t>(nobody) : std::nullopt,
                                      .umask = 0027});
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_TRUE(eventually([&] { return sandbox::syscall_of(ch.pid) == SYS_clock_nanosleep; }));
  EXPECT_EQ(sandbox::status_field(ch.pid, "Umask"), "0027");
  char cwd[4096] = "";
  ssize_t n = readlink(sandbox::proc_path(ch.pid, "cwd").c_str(), cwd, sizeof cwd - 1);
  EXPECT_EQ(std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0), dir);
  EXPECT_EQ(sandbox::stat_of(ch.pid)->group(), leader.pid);
  if (root) {
    EXPECT_EQ(sandbox::status_field(ch.pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(sandbox::status_field(ch.pid, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(sandbox::status_field(ch.pid, "Groups"), "");
  }

  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, here) << "the parent's directory";
  EXPECT_EQ(umask(mask), 022) << "the parent's umask";
  sigprocmask(SIG_SETMASK, nullptr, &mask_after);
  for (int sig = 1; sig < SIGRTMIN; sig++)
    EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << "the parent's mask of signal " << sig;
  EXPECT_EQ(fcntl(held[0], F_GETFD), FD_CLOEXEC) << "the parent's descriptor";
  EXPECT_EQ(sandbox::status_field(getpid(), "Uid"), uid) << "the parent's uid";
  EXPECT_EQ(getpgrp(), getpgid(0));
  EXPECT_NE(getpgrp(), leader.pid) << "the parent's group";
  kill(-leader.pid, SIGKILL);
  reap(ch.pid);
  reap(leader.pid);
  close(held[0]);
  close(held[1]);
  rmdir(dir.c_str());
}

// Each thread's credentials, by thread id: "Uid Gid Groups" of its status.
std::map<std::string, std::string> thread_credentials() {
  std::map<std::string, std::string> ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr)
    return ids;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string task = "/proc/self/task/" + std::string(e->d_name) + "/status";
    std::string status = sandbox::read_file(task), &line = ids[e->d_name];
    for (const char *field : {"\nUid:", "\nGid:", "\nGroups:"}) {
      size_t at = status.find(field);
      line += at == std::string::npos ? "?" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
      line += "; ";
    }
  }
  closedir(d);
  return ids;
}

// The C library changes credentials in every thread of the process; a child
// that shares its parent's memory must change only its own, or the parent's
// other threads would become the program's user.
TEST(spawn, threaded_parent_keeps_every_threads_credentials) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can become another user";
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  std::thread second([fd = hold[0]] {
    char b;
    [[maybe_unused]] ssize_t r = read(fd, &b, 1);
  });
  std::map<std::string, std::string> before = thread_credentials();
  ASSERT_EQ(before.size(), 2u);

  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}, .uid = nobody});
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_EQ(sandbox::status_field(ch.pid, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(thread_credentials(), before) << "the parent's threads' credentials";

  [[maybe_unused]] ssize_t w = write(hold[1], "x", 1);
  second.join();
  close(hold[0]);
  close(hold[1]);
  kill(ch.pid, SIGKILL);
  reap(ch.pid);
}

// The death signal outlives the change of credentials: a program whose
// parent ends is killed.
TEST(spawn, program_dies_with_its_parent) {
  int told[2], go[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  bool root = geteuid() == 0;
  sandbox::child parent = sandbox::spawn_call({.keep_fds = {told[1], go[0]}}, [&] {
    sandbox::child ch =
        sandbox::spawn({.argv = {"/bin/sleep", "1000"}, .uid = root ? std::optional<uid_t>(nobody) : std::nullopt});
    [[maybe_unused]] ssize_t w = write(told[1], &ch.pid, sizeof ch.pid);
    char b;
    [[maybe_unused]] ssize_t r = read(go[0], &b, 1);
    return 0;
  });
  close(told[1]);
  close(go[0]);
  ASSERT_TRUE(parent.ok()) << parent.why();
  pid_t pid = -1;
  struct pollfd p = {told[0], POLLIN, 0};
  if (poll(&p, 1, 10000) == 1 && read(told[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
    pid = -1;
  close(told[0]);
  int pidfd = pid > 0 ? sandbox::open_pidfd(pid) : -1;
  close(go[1]); // the parent ends
  EXPECT_EQ(reap(parent.pid), status::exit_code(0));
  ASSERT_GE(pidfd, 0) << "the program did not start: pid " << pid;
  struct pollfd end = {pidfd, POLLIN, 0};
  bool ended = poll(&end, 1, 10000) == 1;
  EXPECT_TRUE(ended) << "the program outlived its parent";
  if (!ended)
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  close(pidfd);
}

TEST(spawn, user_cannot_become_another) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root can become anyone";
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/true"}, .uid = getuid() + 1});
  EXPECT_EQ(ch.failed, "setresuid");
  EXPECT_EQ(ch.error, EPERM);
}

TEST(call_as, returns_what_the_function_returns_under_the_uid) {
  uid_t uid = geteuid() == 0 ? nobody : getuid();
  EXPECT_EQ(sandbox::call_as(uid, [] { return static_cast<int>(geteuid()); }), static_cast<int>(uid));
}

// --- the namespace ---

std::string ipc_namespace(pid_t pid) {
  char link[64] = "";
  ssize_t n = readlink(sandbox::proc_path(pid, "ns/ipc").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

// A namespace of its own, shared with what it starts, which keeps the
// user's uid; and an object made in it is not the machine's.
// Whether the kernel lets a process make an IPC namespace here, as root
// alone or in a user namespace: asked in a child, which then ends.
bool kernel_allows_an_ipc_namespace() {
  pid_t pid = fork();
  if (pid == 0)
    _exit(unshare(CLONE_NEWIPC) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0 ? 0 : 1);
  return pid > 0 && reap(pid) == status::exit_code(0);
}

TEST(make_ipc_private, gives_a_namespace_of_its_own) {
  std::string before = ipc_namespace(getpid());
  uid_t uid = getuid();
  if (!kernel_allows_an_ipc_namespace())
    GTEST_SKIP() << "no IPC namespace can be made here (a container's or chroot's policy)";
  sandbox::isolation iso = sandbox::make_ipc_private();
  ASSERT_TRUE(iso.ok()) << iso.why();
  EXPECT_EQ(iso.why(), "");
  EXPECT_EQ(iso.how, uid == 0 ? sandbox::isolation::ipc : sandbox::isolation::user_namespace);
  std::string after = ipc_namespace(getpid());
  EXPECT_NE(after, before);
  EXPECT_EQ(getuid(), uid);

  EXPECT_EQ(sandbox::sem_id(), -1) << "a set under key 75 in a namespace just made";
  int id = semget(SHARED_KEY, 3, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(ch.ok()) << ch.why();
  EXPECT_EQ(ipc_namespace(ch.pid), after);
  kill(ch.pid, SIGKILL);
  reap(ch.pid);
  auto row = sandbox::sysvipc_row_under("sem");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id(), id);
  EXPECT_EQ(row->get("nsems"), "3");
  EXPECT_EQ(sandbox::sem_set_under()->values, (std::vector<int>{0, 0, 0}));
  semctl(id, 0, IPC_RMID);
}

// --- turns on key 75, where no namespace can be made ---

// A directory of the test's own for the lock files, removed at the end.
struct key_turn : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char pattern[] = "/tmp/ipclab-turn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    unlink(sandbox::turn_path(dir).c_str());
    rmdir(dir.c_str());
  }
};

// The first holder's pid is told to a second, which waits until the first
// lets go, and then has the turn.
TEST_F(key_turn, second_taker_waits_for_the_first) {
  sandbox::turn first = sandbox::take_turn(std::nullopt, {}, dir);
  ASSERT_TRUE(first.ok()) << first.why();
  EXPECT_FALSE(first.waited);
  EXPECT_FALSE(first.shared);
  std::string ns = ipc_namespace(getpid()); // "ipc:[4026531839]"
  EXPECT_EQ(first.path, dir + "/ipclab-key75-ipc-" + ns.substr(5, ns.size() - 6) + ".lock");
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(first.fd); // not the holder's descriptor: a taker of its own
    sandbox::turn second = sandbox::take_turn(
        patience, [&](pid_t holder) { [[maybe_unused]] ssize_t w = write(told[1], &holder, sizeof holder); }, dir);
    _exit(second.ok() && second.waited && !second.shared ? 0 : 1);
  }
  close(told[1]);
  pid_t holder = 0;
  struct pollfd fd = {told[0], POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 10000), 1) << "the second taker never said it waits";
  ASSERT_EQ(read(told[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
  EXPECT_EQ(holder, getpid());
  close(told[0]);
  close(first.fd);
  EXPECT_EQ(reap(pid), status::exit_code(0)) << "the second taker had no turn after the first let go";
}

// A process started by the holder, with the descriptor open, has the turn
// at once; one without it times out, saying so.
TEST_F(key_turn, child_shares_the_holders_turn_through_its_descriptor) {
  sandbox::turn held = sandbox::take_turn(std::nullopt, {}, dir);
  ASSERT_TRUE(held.ok()) << held.why();
  for (bool keep : {true, false}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!keep)
        close(held.fd);
      sandbox::turn t = sandbox::take_turn(std::chrono::milliseconds(200), {}, dir);
      if (keep)
        _exit(t.ok() && t.shared && !t.waited ? 0 : 1);
      _exit(!t.ok() && t.waited && t.error == EWOULDBLOCK &&
                    t.why() == "timed out waiting for the turn on " + t.path + ": " + strerror(EWOULDBLOCK)
                ? 0
                : 1);
    }
    EXPECT_EQ(reap(pid), status::exit_code(0)) << (keep ? "with" : "without") << " the holder's descriptor";
  }
  close(held.fd);
}

struct planted {
  const char *name;
  std::function<int(const std::string &path)> plant;
  const char *failed;
  int error;
};

void PrintTo(const planted &p, std::ostream *os) { *os << p.name; }

class key_turn_planted : public key_turn, public ::testing::WithParamInterface<planted> {};

// /tmp is every user's: what another put under the lock's name is not
// followed, opened for long, or taken for the lock.
TEST_P(key_turn_planted, is_refused) {
  std::string path = sandbox::turn_path(dir);
  ASSERT_EQ(GetParam().plant(path), 0) << strerror(errno);
  sandbox::turn t = sandbox::take_turn(std::chrono::milliseconds(1000), {}, dir);
  EXPECT_FALSE(t.ok());
  EXPECT_EQ(t.failed, GetParam().failed);
  EXPECT_EQ(t.error, GetParam().error) << t.why();
  unlink((dir + "/target").c_str());
  rmdir(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(sandbox, key_turn_planted,
                         ::testing::Values(planted{"symlink",
                                                   [](const std::string &p) {
                                                     int fd =
                                                         creat((p.substr(0, p.rfind('/')) + "/target").c_str(), 0644);
                                                     close(fd);
                                                     return symlink("target", p.c_str());
                                                   },
                                                   "open", ELOOP},
                                           planted{"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0666); },
                                                   "not a regular file:", EINVAL},
                                           planted{"directory",
                                                   [](const std::string &p) { return mkdir(p.c_str(), 0755); },
                                                   "not a regular file:", EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- how a process ended ---

struct ending {
  const char *name, *script;
  const char *text, *described;
};

void PrintTo(const ending &c, std::ostream *os) { *os << c.script; }

class status_text : public ::testing::TestWithParam<ending> {};

TEST_P(status_text, reads_as_a_person_reads_it) {
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sh", "-c", GetParam().script}});
  ASSERT_TRUE(ch.ok()) << ch.why();
  int ws = 0;
  ASSERT_EQ(waitpid(ch.pid, &ws, 0), ch.pid);
  EXPECT_EQ(sandbox::wait_status_text(ws), GetParam().text);
  EXPECT_EQ(status::from_wait(ws).text(), GetParam().text);
  EXPECT_EQ(status::from_wait(ws).described(), GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(
    sandbox, status_text,
    ::testing::Values(ending{"exit_0", "exit 0", "exit 0", "exit 0"}, ending{"exit_3", "exit 3", "exit 3", "exit 3"},
                      ending{"sigterm", "kill -TERM $$", "signal 15 (SIGTERM)", "signal 15 (Terminated)"},
                      ending{"sigkill", "kill -KILL $$", "signal 9 (SIGKILL)", "signal 9 (Killed)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(status, of_a_stopped_process_is_its_raw_value) {
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(ch.ok()) << ch.why();
  kill(ch.pid, SIGSTOP);
  int ws = 0;
  ASSERT_EQ(waitpid(ch.pid, &ws, WUNTRACED), ch.pid);
  EXPECT_EQ(sandbox::wait_status_text(ws), "status 0x137f");
  EXPECT_EQ(status::from_wait(ws), status{});
  kill(ch.pid, SIGKILL);
  reap(ch.pid);
}

// A killed run's trace instance goes on recording every system call of the
// machine: the next one made removes it, and never a live maker's.
TEST(tracefs, an_instance_whose_maker_is_gone_is_removed_by_the_next) {
  if (std::string why = sandbox::tracefs::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  sandbox::child ch = sandbox::spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(ch.ok()) << ch.why();
  reap(ch.pid);
  std::string why;
  sandbox::tracefs::instance live, next;
  ASSERT_TRUE(sandbox::tracefs::make(live, "ipclab-" + std::to_string(getpid()) + "-90", why)) << why;
  // The dead maker's instance, made bare beside it: a kernel test making
  // its own meanwhile may sweep it at any moment, so it is no instance of
  // tracefs::make's, which would fail half made.
  std::string left = live.dir.substr(0, live.dir.rfind('/') + 1) + "ipclab-" + std::to_string(ch.pid) + "-0";
  ASSERT_EQ(mkdir(left.c_str(), 0700), 0) << left << ": " << strerror(errno);
  ASSERT_TRUE(sandbox::tracefs::make(next, "ipclab-" + std::to_string(getpid()) + "-91", why)) << why;
  EXPECT_NE(access(left.c_str(), F_OK), 0) << left << ": its maker, pid " << ch.pid << ", is gone";
  EXPECT_EQ(access(live.dir.c_str(), F_OK), 0) << live.dir << ": its maker runs";
  sandbox::tracefs::finish(next);
  sandbox::tracefs::finish(live);
  rmdir(left.c_str());
}

} // namespace
