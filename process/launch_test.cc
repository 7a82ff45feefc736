// runpair and master, the two launchers: what they start from the working
// directory, the one child they wait for, and what a failed exec leaves.

#include <sys/syscall.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// Those still running: an orphan that has ended stays a zombie of the test's
// until teardown reaps it.
std::vector<pid_t> live_children() {
  auto v = lab::children(getpid());
  std::erase_if(v, [](pid_t p) { return !lab::alive(p); });
  return v;
}

std::string comm(pid_t pid) {
  auto st = lab::stat_of(pid);
  return st ? st->name : "";
}

// The one orphan left once the launcher has ended, with its name.
pid_t orphan(const std::string &name) {
  pid_t found = -1;
  EXPECT_TRUE(lab::eventually([&] {
    auto v = lab::children(getpid());
    return v.size() == 1 && comm(found = v[0]) == name;
  }));
  return found;
}

// Reaps an orphan, which is the test's child by now; false at the deadline.
bool reap(pid_t pid, status &st, lab::duration d) {
  return lab::eventually(
      [&] {
        int ws;
        if (waitpid(pid, &ws, WNOHANG) != pid)
          return false;
        st = status::from_wait(ws);
        return true;
      },
      d);
}

// How many times the whole line (with its newline) is among the output's.
int count(const std::string &out, const std::string &line) {
  auto v = lab::lines(out);
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string &l) { return l + "\n" == line; }));
}

// The workers' lines, as runpair's arguments below make them.
std::string a_line() { return expected::repeat_line("repeat1", "A"); }
std::string b_line() { return expected::repeat_line("repeat2", "B"); }

struct runpair : lab::test {
  void workers(bool first, bool second) {
    if (first)
      install("repeat1.out");
    if (second)
      install("repeat2.out");
  }
};

// The pair on one terminal: A at 0 s, B at 0 and 3 s. runpair ends with
// repeat1 at about 3 s; had it waited for repeat2 it would end at 6 s at the
// earliest. repeat2 goes on, adopted: its second line, at about runpair's
// end, and asleep after it; with repeat1's one line they are all the output
// so far: each worker kept its own count. The case is not about repeat2's
// own end (6 s): the test ends it there, by its pid.
TEST_F(runpair, ends_with_the_shorter_worker_the_other_goes_on) {
  workers(true, true);
  auto t0 = clk::now();
  auto p = lab::start({.argv = {"runpair", "1", "A", "2", "B"}});
  ASSERT_TRUE(p.wait_lines(2, 2s));
  EXPECT_LT(since(t0), 1.5);
  EXPECT_EQ(count(p.out(), a_line()), 1);
  EXPECT_EQ(count(p.out(), b_line()), 1);

  EXPECT_EQ(p.wait(8s), status::exit_code(0));
  EXPECT_GT(since(t0), 2.5);
  EXPECT_LT(since(t0), 5.5);

  pid_t w = orphan("repeat2.out");
  // No orphan is -1, which kill would take for every process there is.
  ASSERT_GT(w, 0) << lab::show(p.out());
  ASSERT_TRUE(p.wait_lines(3, 5s)) << lab::show(p.out());
  EXPECT_TRUE(lab::wait_in_syscall(w, SYS_clock_nanosleep));
  EXPECT_TRUE(lab::alive(w));
  EXPECT_EQ(lab::parent_of(w), getpid());
  ASSERT_EQ(kill(w, SIGKILL), 0);
  status st;
  ASSERT_TRUE(reap(w, st, 8s));
  EXPECT_EQ(st, status::killed_by(SIGKILL));
  EXPECT_EQ(count(p.out(), a_line()), 1) << lab::show(p.out());
  EXPECT_EQ(count(p.out(), b_line()), 2) << lab::show(p.out());
  EXPECT_EQ(lab::lines(p.out()).size(), 3u) << lab::show(p.out());
}

// A count of 0 ends repeat1 at once, and runpair with it.
TEST_F(runpair, first_count_zero_ends_at_once) {
  workers(true, true);
  auto t0 = clk::now();
  auto p = lab::start({.argv = {"runpair", "0", "A", "1", "B"}});
  EXPECT_EQ(p.wait(3s), status::exit_code(0));
  EXPECT_LT(since(t0), 2.0);
  pid_t w = orphan("repeat2.out");
  status st;
  ASSERT_TRUE(reap(w, st, 6s));
  EXPECT_EQ(st, status::exit_code(0));
  EXPECT_GT(since(t0), 2.5);
  EXPECT_TRUE(lab::same_bytes(p.out(), b_line()));
}

// The first child, its exec failed, goes on as runpair: a second repeat2
// of its own, so B comes twice at every step, here the one step of a count
// of 1; runpair ends with the first of its two children, at about 3 s.
TEST_F(runpair, without_repeat1_the_second_text_comes_twice) {
  workers(false, true);
  auto t0 = clk::now();
  auto p = lab::start({.argv = {"runpair", "1", "A", "1", "B"}});
  ASSERT_TRUE(p.wait_lines(2, 2s));
  EXPECT_LT(since(t0), 1.5);
  EXPECT_EQ(p.wait(6s), status::exit_code(0));
  EXPECT_GT(since(t0), 2.5);
  EXPECT_TRUE(lab::eventually([] { return live_children().empty(); }, 3s));
  EXPECT_TRUE(lab::same_bytes(p.out(), b_line() + b_line()));
}

// The second child, its exec failed, finds no child to wait for and ends,
// and runpair with it; repeat1 runs on alone.
TEST_F(runpair, without_repeat2_ends_at_once) {
  workers(true, false);
  auto t0 = clk::now();
  auto p = lab::start({.argv = {"runpair", "1", "A", "5", "B"}});
  EXPECT_EQ(p.wait(3s), status::exit_code(0));
  EXPECT_LT(since(t0), 2.0);
  pid_t w = orphan("repeat1.out");
  status st;
  ASSERT_TRUE(reap(w, st, 6s));
  EXPECT_EQ(st, status::exit_code(0));
  EXPECT_GT(since(t0), 2.5);
  EXPECT_TRUE(lab::same_bytes(p.out(), a_line()));
}

TEST_F(runpair, without_either_ends_silently) {
  auto p = lab::start({.argv = {"runpair", "1", "A", "1", "B"}});
  EXPECT_EQ(p.wait(3s), status::exit_code(0));
  EXPECT_TRUE(lab::eventually([] { return live_children().empty(); }, 3s));
  EXPECT_TRUE(lab::same_bytes(p.out(), ""));
  EXPECT_TRUE(lab::same_bytes(p.err(), ""));
}

// Stand-ins that print, in one write, the name they were started under, the
// number of their arguments and the arguments: two each, whatever follows
// the fourth.
TEST_F(runpair, each_worker_gets_its_two_arguments) {
  for (const char *w : {"repeat1.out", "repeat2.out"})
    lab::write_file(path(w), "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$0\" $# \"$1\" \"$2\"\n", 0755);
  auto p = lab::start({.argv = {"runpair", "1", "a b", "2", "%s", "extra"}});
  ASSERT_TRUE(p.wait_lines(2));
  EXPECT_EQ(count(p.out(), "repeat1.out|2|1|a b\n"), 1) << lab::show(p.out());
  EXPECT_EQ(count(p.out(), "repeat2.out|2|2|%s\n"), 1) << lab::show(p.out());
  EXPECT_EQ(p.wait(), status::exit_code(0));
}

class runpair_usage : public runpair, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(runpair_usage, fewer_than_four_arguments_start_nothing) {
  workers(true, true);
  auto args = GetParam();
  args.insert(args.begin(), "runpair");
  auto r = lab::run({.argv = args});
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_TRUE(lab::same_bytes(r.err, expected::usage("runpair")));
  EXPECT_TRUE(lab::same_bytes(r.out, ""));
  EXPECT_EQ(lab::children(getpid()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(runpair, runpair_usage,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"1"},
                                           std::vector<std::string>{"1", "A"}, std::vector<std::string>{"1", "A", "2"}),
                         [](const auto &info) { return std::to_string(info.param.size()) + "_arguments"; });

// Stand-ins for the server and the client: each prints its arguments'
// count; the server then sleeps for good, the client until "go" exists.
struct master : lab::test {
  void scripts(bool server, bool client) {
    if (server)
      lab::write_file(path("server.out"), "#!/bin/sh\necho \"server $# $$\"\nexec sleep 1000\n", 0755);
    if (client)
      lab::write_file(path("client.out"), "#!/bin/sh\necho \"client $#\"\nwhile [ ! -e go ]; do sleep 0.05; done\n",
                      0755);
  }
  void go() { lab::write_file(path("go"), ""); }
  // The server's pid, from its line.
  pid_t server(lab::proc &p) {
    EXPECT_TRUE(p.wait_for("server 0 ")) << lab::show(p.out());
    auto at = p.out().find("server 0 ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(strtol(p.out().c_str() + at + 9, nullptr, 10));
  }
};

// master waits for whichever ends first, here the client; the server lives
// on, adopted.
TEST_F(master, ends_with_the_client_the_server_keeps_running) {
  scripts(true, true);
  auto p = lab::start({.argv = {"master", "ignored", "too"}});
  pid_t s = server(p);
  ASSERT_TRUE(p.wait_for("client 0\n")) << lab::show(p.out());
  EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_wait4));
  go();
  EXPECT_EQ(p.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::alive(s));
  EXPECT_EQ(live_children(), std::vector<pid_t>{s});
  EXPECT_EQ(count(p.out(), "client 0\n"), 1) << lab::show(p.out());
}

TEST_F(master, without_the_client_ends_at_once_the_server_keeps_running) {
  scripts(true, false);
  auto p = lab::start({.argv = {"master"}});
  EXPECT_EQ(p.wait(3s), status::exit_code(0));
  pid_t s = server(p);
  EXPECT_TRUE(lab::alive(s));
  EXPECT_TRUE(lab::eventually([&] { return live_children() == std::vector<pid_t>{s}; }));
}

// The first child, its exec of the server failed, goes on as master and
// starts a client of its own.
TEST_F(master, without_the_server_two_clients_run) {
  scripts(false, true);
  auto p = lab::start({.argv = {"master"}});
  ASSERT_TRUE(p.wait_lines(2)) << lab::show(p.out());
  EXPECT_TRUE(lab::wait_in_syscall(p.pid, SYS_wait4));
  go();
  EXPECT_EQ(p.wait(), status::exit_code(0));
  EXPECT_TRUE(lab::eventually([] { return live_children().empty(); }));
  EXPECT_TRUE(lab::same_bytes(p.out(), "client 0\nclient 0\n"));
}

TEST_F(master, without_either_ends_silently) {
  auto p = lab::start({.argv = {"master"}});
  EXPECT_EQ(p.wait(3s), status::exit_code(0));
  EXPECT_TRUE(lab::eventually([] { return live_children().empty(); }, 3s));
  EXPECT_TRUE(lab::same_bytes(p.out(), ""));
  EXPECT_TRUE(lab::same_bytes(p.err(), ""));
}

} // namespace
