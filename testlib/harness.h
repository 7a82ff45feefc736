// The test harness: starts the built programs as a person would, each test in
// its own IPC namespace and directory, and reads what the kernel holds. The
// GoogleTest side of sandbox/: what fails here fails the test.
//
// Every test derives its fixture from lab::test. A test runs the programs as
// an unprivileged user when it runs as root (root bypasses IPC permission
// checks), waits only on events with a deadline, and kills what it started.
#pragma once

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "expected/expected.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"
#include "sandbox/status.h"
#include "sandbox/sysv.h"

namespace sandbox {
// How GoogleTest shows a status: "exit 0", "signal 2 (Interrupt)".
void PrintTo(const status &s, std::ostream *os);
} // namespace sandbox

namespace lab {

using namespace std::chrono_literals;
using duration = std::chrono::milliseconds;

// How long any wait may take before the test gives up: long enough for a
// machine of two processors running the whole suite at once. The waits on a
// process count, while it is runnable, only the processor time it gets (see
// eventually(pid, ...)): seg2, at nice 19, gets the processor only when
// nothing else wants it.
inline constexpr duration patience = 30s;

// The System V key every program uses.
inline constexpr key_t key = SHARED_KEY;

using sandbox::status;

// Where a child's standard output goes: a pseudo-terminal in raw mode (line
// buffered, as for a person), a pipe or the file options::file (block
// buffered), or /dev/null.
using out = sandbox::sink;

struct options {
  // argv[0]: a program of the build ("gate1", "repeat1.out"), run from the
  // test's bin/ directory, or a path with a '/' ("/bin/sleep") run as is.
  std::vector<std::string> argv{};
  out stdout_to = out::pty;
  std::string file = "out";   // for out::file, relative to the test directory
  std::string cwd{};          // relative to the test directory; "" is the directory itself
  std::vector<int> ignore{};  // signals left ignored across exec (SIGPIPE, SIGINT)
  pid_t pgid = 0;             // 0: a new process group; else join this one
  std::optional<uid_t> uid{}; // default: lab::user()
  mode_t umask = 022;
  bool keyboard = false; // stdin too on the pseudo-terminal (out::pty), typed into with type()
};

// One started program. The destructor kills its whole process group.
class proc {
public:
  proc() = default;
  proc(proc &&o) noexcept;
  proc &operator=(proc &&o) noexcept;
  proc(const proc &) = delete;
  ~proc();

  pid_t pid = -1;

  // Everything the program wrote so far on stdout (pty or pipe), and on stderr.
  const std::string &out();
  const std::string &err();
  // Waits until stdout holds `text` (from the start); false at the deadline.
  bool wait_for(std::string_view text, duration d = patience);
  // Waits until stdout holds `n` newlines.
  bool wait_lines(int n, duration d = patience);
  // Waits for the end; at the deadline returns status{running} and leaves
  // the process running (the destructor kills it).
  status wait(duration d = patience);
  // Waits until `cond` holds, as lab::eventually does, reading stdout and
  // stderr meanwhile: a program that writes much would otherwise stop at a
  // full terminal.
  bool eventually_reading(const std::function<bool()> &cond, duration d = patience);
  // Whether it has ended, without waiting.
  bool ended();
  void signal(int sig);
  // Bytes typed on its terminal (options::keyboard).
  void type(std::string_view keys);
  // Ends the whole process group with SIGKILL and reaps the leader.
  void kill_group();

private:
  friend proc start(const options &o);
  bool pump(int timeout_ms, bool settle = false);
  // Waits up to timeout_ms for the end, without reaping.
  void wait_end(int timeout_ms);
  // Whether it has ended, reaped or not.
  bool exited();
  void gather();
  bool wait_out(const std::function<bool(const std::string &)> &done, duration d);
  int outfd = -1, errfd = -1, pidfd = -1;
  std::string obuf, ebuf;
  std::optional<status> st;
  pid_t group = -1;
};

proc start(const options &o);

// A program run to its end.
struct result {
  status st;
  std::string out, err;
};
result run(const options &o, duration d = patience);

// --- waiting on kernel state ---

// Polls `cond` until it holds; false at the deadline.
bool eventually(const std::function<bool()> &cond, duration d = patience);
// The same, with the deadline on the clock of process `pid`, as every wait of
// a proc has it: while it is runnable, only the processor time it gets
// counts, so a program at nice 19 starved on busy processors is not given up
// on for the machine's load (yet never past 100 s of the wall clock).
bool eventually(pid_t pid, const std::function<bool()> &cond, duration d = patience);
// Waits until the process sleeps in system call `nr` (see sandbox::syscall_of
// for the numbers the C library's wrappers use).
bool wait_in_syscall(pid_t pid, long nr, duration d = patience);

// What /proc says, as sandbox reads it.
using sandbox::alive;
using sandbox::parent_of;
using sandbox::read_file;
using sandbox::stat_of;
using sandbox::syscall_of;
// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'), or 0 if gone.
inline char state(pid_t pid) { return sandbox::state_of(pid); }
// The children of a process, zombies included. The test is subreaper, so an
// orphan a program left behind is among the test's own.
inline std::vector<pid_t> children(pid_t parent) { return sandbox::children_of(parent); }

// --- kernel objects under key 75, in the test's own namespace ---

using sandbox::msg_id;
using sandbox::sem_id;
using sandbox::sem_ncnt;
using sandbox::sem_values;
using sandbox::sem_zcnt;
using sandbox::shm_id;
// The stat record of an id, failing the test when there is none.
semid_ds sem_stat(int id);
shmid_ds shm_stat(int id);
msqid_ds msg_stat(int id);
// What /proc/sysvipc says under key 75 for `kind`, column `col` ("" if none).
std::string sysvipc_field(const char *kind, const char *col);

// The uid the programs under test run as: 65534 when the tests run as root,
// else the tests' own uid.
uid_t user();
// A second unprivileged uid (65533), where one can be had: as root, and
// where the uid can be taken.
std::optional<uid_t> other_user();
// Where no IPC namespace can be made, the tests take turns on key 75 in the
// one there is (sandbox/turn.h), each leaving the key free for the next.
// The descriptor of this test's turn, for a runner it starts, which then
// shares the turn; -1 when the test has a namespace of its own. lab::start
// passes it to "scenario" by itself.
int turn();
// Whether this test has an IPC namespace of its own: else it shares the
// machine's, and what would run side by side under key 75 runs in turn.
inline bool own_namespace() { return turn() < 0; }
// Whether a runner this test starts gets an IPC namespace of its own: it runs
// unprivileged, so it needs a user namespace, which a chroot forbids; else it
// runs in the test's.
bool runner_namespace();
// Runs fn in a child process with uid and gid `uid`; returns what fn returns
// (or -1 when the child could not change credentials).
int as_user(uid_t uid, const std::function<int()> &fn);

// Objects made by the test itself, under key 75, owned by `owner` (made by a
// child running as that uid). Each returns the id, failing the test if the
// kernel refuses.
int make_sem(int nsems, int mode, uid_t owner);
int make_shm(size_t size, int mode, uid_t owner);
int make_msg(int mode, uid_t owner);

// --- bytes ---

using expected::koi8;
// Bytes made readable: printable ASCII as is, the rest as \n, \t, \xNN.
std::string show(std::string_view bytes);
// Equality of bytes, with actual and expected shown escaped on failure.
::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected);
// Splits at '\n', dropping the empty piece after a final newline.
std::vector<std::string> lines(std::string_view text);
void write_file(const std::string &path, std::string_view bytes, mode_t mode = 0644);

// --- the fixture ---

class test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The test's own directory, owned by user(); programs run here.
  std::string dir;
  // dir + "/" + name
  std::string path(const std::string &name) const;
  // Places a program of the build in the test directory under `as` (default:
  // its own name), as a person copies "repeat1.out" beside runpair.
  void install(const std::string &program, const std::string &as = "");
  // The same as a hard link to the build's file where both lie on one file
  // system (else a copy): for a program no test writes into, which a new
  // file may only replace.
  void link_in(const std::string &program, const std::string &as);
};

} // namespace lab
