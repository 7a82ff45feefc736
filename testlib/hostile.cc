// Hostile input: the fixture and the helpers of the rows. See hostile.h.

#include "hostile.h"

#include <sys/stat.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace lab {

// Carries one row through its setup, the program's start, the judgement of how it behaves and the
// checks afterwards, and supplies the functions that rows build those steps from. One scene lives
// for the whole of hostile::run and goes to each step, so what setup stores in it is what output
// and after find. Its terminal descriptors close as run returns, those still at -1 being skipped.
// The makers of files hand them to user(), and the checks take type and mode with lstat, so a link
// left in place of a file shows as a link.
scene::~scene() {
  for (int fd : {tty, slave})
    if (fd >= 0)
      close(fd);
}

outcome ends(int code) { return {outcome::ends, status::exit_code(code)}; }
outcome sleeps_in(long call) { return {outcome::sleeps, {}, call}; }
outcome spins(std::function<bool(pid_t)> busy) { return {outcome::spins, {}, -1, std::move(busy)}; }

void PrintTo(const row &r, std::ostream *os) { *os << r.name; }
std::string row_name(const ::testing::TestParamInfo<row> &info) { return info.param.name; }

void hostile::run(const row &r) {
  if (r.foreign && !other_user())
    GTEST_SKIP() << "no second unprivileged uid: the tests do not run as root";
  scene s;
  s.dir = dir;
  if (r.argv[0] == "runpair") {
    install("repeat1", "repeat1.out");
    install("repeat2", "repeat2.out");
  }
  if (r.setup)
    r.setup(s);
  // A failed ASSERT in setup or install returns only from that function; this stops the row before
  // a program starts on a half-made scene.
  ASSERT_FALSE(HasFatalFailure());
  auto p = start({.argv = r.argv});
  switch (r.then.how) {
  case outcome::ends:
    EXPECT_EQ(p.wait(), r.then.st) << show(p.err());
    break;
  case outcome::sleeps:
    // Both must hold: state S alone could be a sleep in some other call.
    EXPECT_TRUE(p.eventually_reading([&] { return state(p.pid) == 'S' && syscall_of(p.pid) == r.then.call; }))
        << "not asleep in its wait: " << state(p.pid) << " " << syscall_of(p.pid);
    EXPECT_FALSE(p.ended()) << p.wait().described();
    break;
  case outcome::spins:
    // An early end also stops the polling, so a program that exits fails at the next check instead
    // of using up the deadline.
    EXPECT_TRUE(p.eventually_reading([&] { return p.ended() || r.then.busy(p.pid); })) << "not spinning";
    EXPECT_FALSE(p.ended()) << p.wait().described();
    break;
  }
  if (r.output)
    r.output(s, p);
  // A program that waits has to be gone before after looks, or it could still change what is
  // checked.
  if (r.then.how != outcome::ends)
    p.kill_group();
  if (r.after)
    r.after(s);
}

// --- bytes and files ---

const std::string big(size_t{100} * 1024, 'y');
const std::string non_utf8 = "\xff\xfe\x80";
// Stays below big and non_utf8: objects of one file are initialized in order of definition, and
// this copies both.
const std::vector<std::string> junk = {"", "99999999999999999999", non_utf8, big};

std::vector<std::string> with(std::string program, const std::vector<std::string> &args) {
  std::vector<std::string> v{std::move(program)};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string data(size_t n, int seed) {
  std::string s(n, '\0');
  // With seed 1 the bytes begin 7, 138, 18 (269 % 251). As 251 is prime, 251 bytes in a row are
  // all different, then the sequence repeats.
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return s;
}

const std::string content = data(4096);

std::vector<int> counting(size_t n, int from) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = from + static_cast<int>(i);
  return v;
}

std::string octal(int mode) {
  std::ostringstream s;
  s << '0' << std::oct << mode;
  return s.str();
}

uid_t other() { return other_user().value_or(user()); }

void give(const std::string &path, std::string_view bytes, mode_t mode) {
  write_file(path, bytes, mode);
  // Only root can give a file away, so a refusal counts as a failure only for root.
  if (lchown(path.c_str(), user(), user()) != 0 && geteuid() == 0)
    ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
}

void make_dir(const std::string &path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
  give(path + "/inside", content);
  ASSERT_EQ(lchown(path.c_str(), user(), user()), 0) << strerror(errno);
}

void make_link(const std::string &target, const std::string &path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << strerror(errno);
  ASSERT_EQ(lchown(path.c_str(), user(), user()), 0) << strerror(errno);
}

void make_fifo(const std::string &path, mode_t mode) {
  ASSERT_EQ(mkfifo(path.c_str(), mode), 0) << strerror(errno);
  ASSERT_EQ(chown(path.c_str(), user(), user()), 0) << strerror(errno);
  // mkfifo takes the umask off the mode: 0666 under 022 gives 0644. This sets the exact bits,
  // after the chown, which may clear set-id bits.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << strerror(errno);
}

mode_t type_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

mode_t bits_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> v;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] != '.')
      v.push_back(e.path().filename().string());
  // The directory iterator promises no order.
  std::sort(v.begin(), v.end());
  return v;
}

void file_is(const std::string &path, const std::string &bytes, mode_t bits) {
  EXPECT_EQ(type_of(path), S_IFREG) << path;
  EXPECT_EQ(bits_of(path), bits) << path;
  // A file its mode closes to its owner: a test of that uid with no
  // capability to pass by the mode (no user namespace of its own) opens it
  // for a moment, once the program is done with it.
  bool opened = access(path.c_str(), R_OK) != 0 && chmod(path.c_str(), bits | 0400) == 0;
  EXPECT_TRUE(same_bytes(read_file(path), bytes)) << path;
  if (opened)
    chmod(path.c_str(), bits);
}

void dir_is_intact(const std::string &path) {
  EXPECT_EQ(type_of(path), S_IFDIR) << path;
  EXPECT_EQ(entries(path), std::vector<std::string>{"inside"});
  file_is(path + "/inside", content);
}

void only(scene &s, std::vector<std::string> names) {
  // entries() returns sorted names, so the expected ones need the same order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(s.dir), names);
}

std::function<void(scene &, proc &)> prints(const std::string &text) {
  return [text](scene &, proc &p) {
    // A program meant to wait is still running here, and its text may arrive late. The result is
    // dropped because the comparison below shows what is missing.
    if (!text.empty())
      p.wait_for(text);
    EXPECT_TRUE(same_bytes(p.out(), text));
    EXPECT_TRUE(same_bytes(p.err(), ""));
  };
}

std::function<void(scene &, proc &)> complains(const std::string &line) {
  return [line](scene &, proc &p) {
    EXPECT_TRUE(same_bytes(p.out(), ""));
    EXPECT_TRUE(same_bytes(p.err(), line));
  };
}

} // namespace lab
