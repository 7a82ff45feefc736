// Hostile input, one table per program beside it: every argument form, files
// that are not what a program expects, and kernel objects under key 75 that
// no program of the system made. Every row: no crash, no wait beyond the one
// the program is meant to make, nothing of the user's destroyed, and the
// behaviour its issue sets.
//
// A test file lists its rows and instantiates the fixture:
//
//   TEST_P(hostile, input) { run(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(gate, hostile, ::testing::ValuesIn(rows()), lab::row_name);
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "harness.h"

namespace lab {

// --- what a row's setup leaves for its checks ---

struct scene {
  std::string dir;
  std::string at(const std::string &name) const { return dir + "/" + name; }
  int id = -1;                  // the object the setup made
  int tty = -1, slave = -1;     // a pseudo-terminal: the test's side, the program's
  std::vector<proc> bystanders; // processes a program must (not) signal
  scene() = default;
  scene(const scene &) = delete;
  scene &operator=(const scene &) = delete;
  ~scene();
};

// How a program meets the row: it ends with a status, or it is meant to
// wait: asleep in a system call, or busy (seg2 polls without sleeping).
struct outcome {
  enum kind { ends, sleeps, spins } how;
  status st{};
  long call = -1;
  std::function<bool(pid_t)> busy{}; // for spins: whether it is in its loop
};
outcome ends(int code);
outcome sleeps_in(long call);
outcome spins(std::function<bool(pid_t)> busy);

// GoogleTest copies each row several times as it registers the cases, at
// every start of the test program, whichever case ctest runs: a row's
// argument of 100 KiB (big) or the 65536 words its steps hold would be
// copied each time. So the copies of a row share its argument list and its
// steps, made once.
class shared_argv {
public:
  shared_argv(std::initializer_list<std::string> args) : v(std::make_shared<const std::vector<std::string>>(args)) {}
  shared_argv(std::vector<std::string> args) : v(std::make_shared<const std::vector<std::string>>(std::move(args))) {}
  operator const std::vector<std::string> &() const { return *v; }
  const std::string &operator[](size_t i) const { return v->at(i); }

private:
  std::shared_ptr<const std::vector<std::string>> v;
};

template <class F> class shared_step;
template <class... A> class shared_step<void(A...)> {
public:
  shared_step() = default;
  shared_step(std::nullptr_t) {}
  template <class F>
  requires(std::is_invocable_v<const F &, A...> && !std::is_same_v<F, shared_step>) shared_step(F f)
      : fn(std::make_shared<const std::function<void(A...)>>(std::move(f))) {}
  explicit operator bool() const { return fn && *fn; }
  void operator()(A... a) const { (*fn)(a...); }

private:
  std::shared_ptr<const std::function<void(A...)>> fn;
};

struct row {
  std::string name;
  shared_argv argv;
  shared_step<void(scene &)> setup;
  outcome then;
  // What the program printed (stdout on a terminal, and stderr).
  shared_step<void(scene &, proc &)> output;
  // Run after the program has ended, or has been killed in its wait: what
  // must be as it was.
  shared_step<void(scene &)> after;
  bool foreign = false; // needs a second uid
};

void PrintTo(const row &r, std::ostream *os);
// The row's name, for INSTANTIATE_TEST_SUITE_P.
std::string row_name(const ::testing::TestParamInfo<row> &info);

class hostile : public test, public ::testing::WithParamInterface<row> {
protected:
  // Sets the row up, starts the program, judges how it meets the row, and
  // checks what it printed and left.
  void run(const row &r);
};

// --- bytes and files ---

extern const std::string big;      // 100 KiB of 'y'
extern const std::string non_utf8; // "\xff\xfe\x80"
// Every form of argument at once, for the programs that take none.
extern const std::vector<std::string> junk;
// The program with these arguments.
std::vector<std::string> with(std::string program, const std::vector<std::string> &args);
// n bytes of every value but 251 and up, in an order set by `seed`.
std::string data(size_t n, int seed = 1);
// 4096 bytes of data(), the usual file content.
extern const std::string content;
// from, from + 1, ...: n values.
std::vector<int> counting(size_t n, int from);
// "0666".
std::string octal(int mode);
// The second uid where there is one, else the programs' own.
uid_t other();

// A file of the test's, handed to the user the programs run as.
void give(const std::string &path, std::string_view bytes, mode_t mode = 0644);
// A directory holding one file, "inside".
void make_dir(const std::string &path);
void make_link(const std::string &target, const std::string &path);
void make_fifo(const std::string &path, mode_t mode);

// The type (S_IFREG, ...) and the permission bits of what is at the path,
// not following a link; 0 when there is nothing.
mode_t type_of(const std::string &path);
mode_t bits_of(const std::string &path);
// The names in a directory but those starting with '.', sorted.
std::vector<std::string> entries(const std::string &dir);

void file_is(const std::string &path, const std::string &bytes, mode_t bits = 0644);
void dir_is_intact(const std::string &path);
// Only what the test made: the program created nothing beside it.
void only(scene &s, std::vector<std::string> names);

// Output checks of the common shapes: exactly this on stdout and nothing on
// stderr, or nothing on stdout and this line on stderr.
std::function<void(scene &, proc &)> prints(const std::string &text);
std::function<void(scene &, proc &)> complains(const std::string &line);

} // namespace lab
