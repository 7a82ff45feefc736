// The named pipe: fifomake makes "fifo"; fifowrite1 and fifowrite2 wait in
// their open until a reader comes and write nine whole 6-byte records. The
// reader is the test itself (or a child of it).

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using lab::status;

const std::string record = expected::fifo_record();

std::string times(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++)
    r += s;
  return r;
}

// Bytes waiting in the pipe.
size_t unread(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// What the pipe holds now, without waiting for more.
std::string read_now(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// Everything up to end of file, which comes once no writer holds the pipe.
std::string read_to_eof(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + lab::patience;
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0)
      return got;
    if (errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "read: " << strerror(errno);
      return got;
    }
    auto left = std::chrono::duration_cast<lab::duration>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "no end of file after " << got.size() << " bytes";
      return got;
    }
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
}

// What a directory entry is: its type and its bytes (a file's content, a
// link's target).
struct entry {
  char type;
  std::string bytes;
  bool operator==(const entry &) const = default;
};

void PrintTo(const entry &e, std::ostream *os) { *os << e.type << " " << lab::show(e.bytes); }

class fifo : public lab::test {
protected:
  std::string pipe_path() const { return path("fifo"); }

  // The test's own "fifo", owned by the programs' user.
  void make_fifo(mode_t mode) {
    ASSERT_EQ(mkfifo(pipe_path().c_str(), mode), 0) << strerror(errno);
    ASSERT_EQ(chmod(pipe_path().c_str(), mode), 0);
    ASSERT_EQ(chown(pipe_path().c_str(), lab::user(), lab::user()), 0);
  }

  // A file the programs' user may write.
  void make_file(const std::string &name, const std::string &bytes) {
    lab::write_file(path(name), bytes, 0666);
    ASSERT_EQ(chown(path(name).c_str(), lab::user(), lab::user()), 0);
  }

  // The test directory, but for the programs' copies in .bin.
  std::map<std::string, entry> entries() const {
    std::map<std::string, entry> m;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == ".bin")
        continue;
      struct stat st;
      lstat(path(name).c_str(), &st);
      entry x{'?', ""};
      if (S_ISREG(st.st_mode))
        x = {'f', lab::read_file(path(name))};
      else if (S_ISLNK(st.st_mode)) {
        char to[PATH_MAX];
        ssize_t n = readlink(path(name).c_str(), to, sizeof to);
        x = {'l', std::string(to, n < 0 ? 0 : static_cast<size_t>(n))};
      } else if (S_ISFIFO(st.st_mode))
        x = {'p', std::to_string(st.st_mode & 07777)};
      else if (S_ISDIR(st.st_mode))
        x = {'d', ""};
      m[name] = x;
    }
    if (d)
      closedir(d);
    return m;
  }

  // A reader on "fifo" that takes nothing yet, and a pipe of one page filled
  // so that exactly `room` records still fit: the write after them sleeps
  // until the reader reads. Small writes join the pipe's last page while it
  // has space, and a one-page pipe has no second page to open.
  int stall(int room, size_t &filler) {
    int rd = open(pipe_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int wr = open(pipe_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(rd, 0) << strerror(errno);
    EXPECT_GE(wr, 0) << strerror(errno);
    fcntl(wr, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    size_t cap = static_cast<size_t>(fcntl(wr, F_GETPIPE_SZ));
    filler = cap - record.size() * static_cast<size_t>(room);
    std::string junk(filler, 'x');
    EXPECT_EQ(write(wr, junk.data(), junk.size()), static_cast<ssize_t>(filler));
    close(wr);
    return rd;
  }
};

// --- fifomake ---

struct mask_case {
  mode_t umask;
  mode_t bits;
};

void PrintTo(const mask_case &c, std::ostream *os) { *os << "umask " << std::oct << std::showbase << c.umask; }

class fifo_umask : public fifo, public ::testing::WithParamInterface<mask_case> {};

TEST_P(fifo_umask, makes_a_fifo_whose_bits_are_0777_less_the_umask) {
  auto r = lab::run({.argv = {"fifomake"}, .umask = GetParam().umask});
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
  struct stat st;
  ASSERT_EQ(lstat(pipe_path().c_str(), &st), 0) << "no \"fifo\" made";
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 07777, GetParam().bits) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, lab::user());
}

INSTANTIATE_TEST_SUITE_P(each, fifo_umask,
                         ::testing::Values(mask_case{022, 0755}, mask_case{0, 0777}, mask_case{077, 0700}),
                         [](const auto &i) {
                           char name[16];
                           snprintf(name, sizeof name, "umask%03o", static_cast<unsigned>(i.param.umask));
                           return std::string(name);
                         });

// A remade pipe would have a new inode and the mode of the umask.
TEST_F(fifo, fifomake_run_again_changes_nothing) {
  ASSERT_EQ(lab::run({.argv = {"fifomake"}}).st, status::exit_code(0));
  ASSERT_EQ(chmod(pipe_path().c_str(), 0640), 0);
  struct stat before, after;
  ASSERT_EQ(lstat(pipe_path().c_str(), &before), 0);

  auto r = lab::run({.argv = {"fifomake"}, .umask = 0});
  EXPECT_EQ(r.st, status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
  ASSERT_EQ(lstat(pipe_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, S_IFIFO | 0640) << std::oct << after.st_mode;
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(fifo, fifomake_leaves_another_entry_named_fifo_as_it_is) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to nowhere" : "an ordinary file");
    unlink(pipe_path().c_str());
    if (link)
      ASSERT_EQ(symlink("nowhere", pipe_path().c_str()), 0);
    else
      make_file("fifo", "not a pipe\n");
    auto before = entries();

    auto r = lab::run({.argv = {"fifomake"}});
    EXPECT_EQ(r.st, status::exit_code(0));
    EXPECT_TRUE(lab::same_bytes(r.out, ""));
    EXPECT_EQ(entries(), before);
  }
}

// --- the writers and a reader ---

TEST_F(fifo, writer_waits_in_its_open_until_a_reader_comes) {
  make_fifo(0644);
  auto w = lab::start({.argv = {"fifowrite1"}});
  ASSERT_TRUE(lab::wait_in_syscall(w.pid, SYS_openat)) << "not asleep in its open";
  EXPECT_FALSE(w.ended());

  int rd = open(pipe_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; the assertion returns only when the open failed
  ASSERT_GE(rd, 0) << strerror(errno);
  EXPECT_TRUE(lab::same_bytes(read_to_eof(rd), times(record, expected::fifo_records)));
  close(rd);
  EXPECT_EQ(w.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(w.out(), ""));
}

TEST_F(fifo, writer_meets_a_reader_already_waiting_in_its_open) {
  make_fifo(0644);
  std::string name = pipe_path();
  int back[2];
  ASSERT_EQ(pipe(back), 0);
  // A reader as a person runs one: a blocking open, then read to the end.
  sandbox::child reader = sandbox::spawn_call({.keep_fds = {back[1]}}, [&] {
    alarm(10);
    int rd = open(name.c_str(), O_RDONLY);
    if (rd < 0)
      return 1;
    char buf[4096];
    ssize_t n;
    while ((n = read(rd, buf, sizeof buf)) > 0)
      if (write(back[1], buf, static_cast<size_t>(n)) != n)
        return 2;
    return n == 0 ? 0 : 1;
  });
  ASSERT_TRUE(reader.ok()) << reader.why();
  pid_t child = reader.pid;
  close(back[1]);
  ASSERT_TRUE(lab::wait_in_syscall(child, SYS_openat)) << "the reader is not asleep in its open";

  auto w = lab::start({.argv = {"fifowrite1"}});
  EXPECT_EQ(w.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(read_to_eof(back[0]), times(record, expected::fifo_records)));
  close(back[0]);
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  EXPECT_EQ(status::from_wait(ws), status::exit_code(0));
}

// Every record is one write: two writers at once can only take turns by
// whole records, and nine identical records each leave nothing but the
// record eighteen times over.
struct pair_case {
  const char *first, *second;
};

void PrintTo(const pair_case &c, std::ostream *os) { *os << c.first << " and " << c.second; }

class fifo_two_writers : public fifo, public ::testing::WithParamInterface<pair_case> {};

TEST_P(fifo_two_writers, deliver_every_record_whole) {
  make_fifo(0644);
  auto a = lab::start({.argv = {GetParam().first}});
  auto b = lab::start({.argv = {GetParam().second}});
  ASSERT_TRUE(lab::wait_in_syscall(a.pid, SYS_openat));
  ASSERT_TRUE(lab::wait_in_syscall(b.pid, SYS_openat));

  int rd = open(pipe_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; the assertion returns only when the open failed
  ASSERT_GE(rd, 0) << strerror(errno);
  EXPECT_TRUE(lab::same_bytes(read_to_eof(rd), times(record, 2 * expected::fifo_records)));
  close(rd);
  EXPECT_EQ(a.wait(), status::exit_code(0));
  EXPECT_EQ(b.wait(), status::exit_code(0));
}

INSTANTIATE_TEST_SUITE_P(each, fifo_two_writers,
                         ::testing::Values(pair_case{"fifowrite1", "fifowrite2"},
                                           pair_case{"fifowrite1", "fifowrite1"}),
                         [](const auto &i) { return std::string(i.param.first) + "_" + i.param.second; });

// fifowrite2 on a terminal, with room in the pipe for `room` records: after
// them it sleeps in the next write, and the lines on the terminal are one per
// record written, none ahead.
class fifo_alternation : public fifo, public ::testing::WithParamInterface<int> {};

TEST_P(fifo_alternation, fifowrite2_prints_each_line_after_its_write) {
  int room = GetParam();
  make_fifo(0644);
  size_t filler = 0;
  int rd = stall(room, filler);
  auto w = lab::start({.argv = {"fifowrite2"}});
  auto newlines = [&] { return std::count(w.out().begin(), w.out().end(), '\n'); };

  ASSERT_TRUE(lab::eventually([&] {
    return unread(rd) == filler + record.size() * room && newlines() >= room && lab::state(w.pid) == 'S' &&
           lab::syscall_of(w.pid) == SYS_write;
  })) << "unread "
      << unread(rd) << ", lines " << newlines();
  EXPECT_TRUE(lab::same_bytes(w.out(), std::string(room, '\n')));

  std::string got = read_to_eof(rd);
  close(rd);
  ASSERT_GE(got.size(), filler);
  EXPECT_TRUE(lab::same_bytes(got.substr(filler), times(record, expected::fifo_records)));
  EXPECT_EQ(w.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::same_bytes(w.out(), expected::fifowrite2_output()));
}

INSTANTIATE_TEST_SUITE_P(each, fifo_alternation, ::testing::Values(0, 1, 8),
                         [](const auto &i) { return "room" + std::to_string(i.param); });

// The reader reads the first record and closes while the writer is held
// stopped: its next write finds no reader.
struct sigpipe_case {
  const char *program;
  lab::out to;
  bool ignored;
  status st;
  int lines;
};

void PrintTo(const sigpipe_case &c, std::ostream *os) {
  *os << c.program << (c.to == lab::out::file ? " into a file" : " on a terminal")
      << (c.ignored ? ", SIGPIPE ignored" : "");
}

class fifo_reader_leaves : public fifo, public ::testing::WithParamInterface<sigpipe_case> {};

TEST_P(fifo_reader_leaves, after_the_first_record) {
  const auto &c = GetParam();
  make_fifo(0644);
  size_t filler = 0;
  int rd = stall(1, filler);
  lab::options o{.argv = {c.program}, .stdout_to = c.to};
  if (c.ignored)
    o.ignore = {SIGPIPE};
  auto w = lab::start(o);

  // Once the first record is in, the full pipe holds the writer back.
  ASSERT_TRUE(lab::eventually([&] { return unread(rd) == filler + record.size(); }));
  w.signal(SIGSTOP);
  ASSERT_TRUE(lab::eventually([&] { return lab::state(w.pid) == 'T'; }));
  std::string got = read_now(rd);
  ASSERT_GE(got.size(), filler);
  EXPECT_TRUE(lab::same_bytes(got.substr(filler), record));
  close(rd);
  w.signal(SIGCONT);

  EXPECT_EQ(w.wait(), c.st);
  std::string out = c.to == lab::out::file ? lab::read_file(path("out")) : w.out();
  EXPECT_TRUE(lab::same_bytes(out, std::string(c.lines, '\n')));
}

INSTANTIATE_TEST_SUITE_P(
    each, fifo_reader_leaves,
    ::testing::Values(sigpipe_case{"fifowrite1", lab::out::pty, false, status::killed_by(SIGPIPE), 0},
                      sigpipe_case{"fifowrite1", lab::out::pty, true, status::exit_code(0), 0},
                      sigpipe_case{"fifowrite2", lab::out::pty, false, status::killed_by(SIGPIPE), 1},
                      sigpipe_case{"fifowrite2", lab::out::pty, true, status::exit_code(0), 9},
                      // The line of the one round sat in the buffer and dies with the process.
                      sigpipe_case{"fifowrite2", lab::out::file, false, status::killed_by(SIGPIPE), 0},
                      sigpipe_case{"fifowrite2", lab::out::file, true, status::exit_code(0), 9}),
    [](const auto &i) {
      return std::string(i.param.program) + (i.param.to == lab::out::file ? "_to_file" : "_on_terminal") +
             (i.param.ignored ? "_sigpipe_ignored" : "_sigpipe_default");
    });

// --- writers without a pipe to write into ---

enum class setup { missing, file, link_to_file, link_to_nowhere, fifo_not_writable };

struct nopipe_case {
  const char *program;
  setup what;
};

const char *setup_name(setup what) {
  const char *names[] = {"missing", "ordinary_file", "link_to_ordinary_file", "link_to_nowhere", "fifo_not_writable"};
  return names[static_cast<int>(what)];
}

void PrintTo(const nopipe_case &c, std::ostream *os) { *os << c.program << ", " << setup_name(c.what); }

class fifo_no_pipe : public fifo, public ::testing::WithParamInterface<nopipe_case> {};

TEST_P(fifo_no_pipe, writer_ends_at_once_and_leaves_everything_as_it_was) {
  const auto &c = GetParam();
  std::string data = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef tail\n";
  switch (c.what) {
  case setup::missing:
    break;
  case setup::file:
    make_file("fifo", data);
    break;
  case setup::link_to_file:
    make_file("data", data);
    ASSERT_EQ(symlink("data", pipe_path().c_str()), 0);
    break;
  case setup::link_to_nowhere:
    ASSERT_EQ(symlink("nowhere", pipe_path().c_str()), 0);
    break;
  case setup::fifo_not_writable:
    make_fifo(0444);
    break;
  }
  auto before = entries();

  auto r = lab::run({.argv = {c.program}});
  EXPECT_EQ(r.st, status::exit_code(0));
  bool prints = std::string(c.program) == "fifowrite2";
  EXPECT_TRUE(lab::same_bytes(r.out, prints ? expected::fifowrite2_output() : ""));
  EXPECT_EQ(entries(), before);
}

std::vector<nopipe_case> nopipe_cases() {
  std::vector<nopipe_case> v;
  for (const char *program : {"fifowrite1", "fifowrite2"})
    for (setup what :
         {setup::missing, setup::file, setup::link_to_file, setup::link_to_nowhere, setup::fifo_not_writable})
      v.push_back({program, what});
  return v;
}

INSTANTIATE_TEST_SUITE_P(each, fifo_no_pipe, ::testing::ValuesIn(nopipe_cases()),
                         [](const auto &i) { return std::string(i.param.program) + "_" + setup_name(i.param.what); });

} // namespace
