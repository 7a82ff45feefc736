// Scenario files run on small programs of the kind people write themselves
// (tools/own/): each file beside its programs, run by the runner, and the
// facts its timeline must show read back from --json. Also a file the
// reader refuses (nothing runs), a command that cannot start, the deadline,
// --run, and the README's worked example.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected/expected.h"
#include "harness.h"
#include "json_log.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;
using nlohmann::json;

const char *const own_programs[] = {"pingpong", "twothreads", "counter", "mqpair",
                                    "forever",  "server",     "client",  "undo"};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct scenario_files : scenario {
  // A directory of a person's own: the programs, and the file.
  std::string work;

  void SetUp() override {
    scenario::SetUp();
    // Where no namespace can be made, the runner refuses a file unless told
    // to share the machine's: only the tests of that refusal, and of
    // --shared-ipc, have anything to show there.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (!lab::runner_namespace() && name.rfind("shared_ipc", 0) != 0 && name.rfind("without_a_namespace", 0) != 0)
      GTEST_SKIP()
          << "the runner can make no namespace of its own here, and runs a file without one only with --shared-ipc";
    work = path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (const char *p : own_programs)
      lab::write_file(work + "/" + p, read_file(std::string(LAB_OWN_BIN) + "/" + p), 0755);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(work.c_str(), lab::user(), lab::user()), 0);
    }
  }

  // The file of tools/own/ copied beside the programs.
  std::string own_file(const std::string &name) {
    std::string to = work + "/" + name;
    lab::write_file(to, read_file(std::string(LAB_SOURCE_DIR) + "/tools/own/" + name));
    return to;
  }

  // Runs the runner on `args` with --json, and reads the events back.
  std::vector<json> run_json(std::vector<std::string> args, lab::status want, std::string &log) {
    std::string events = path("events.jsonl");
    args.insert(args.begin(), {"--plain", "--trace", "--json", events});
    auto p = start(args);
    lab::status got = p.wait(60s);
    log = p.out() + p.err();
    EXPECT_EQ(got, want) << log;
    std::vector<json> all = read_json_log(events);
    EXPECT_FALSE(all.empty()) << log;
    return all;
  }
};

std::vector<json> where(const std::vector<json> &all, const std::function<bool(const json &)> &keep) {
  std::vector<json> out;
  for (const json &e : all)
    if (keep(e))
      out.push_back(e);
  return out;
}

std::vector<json> of_kind(const std::vector<json> &all, const std::string &kind) {
  return where(all, [&](const json &e) { return e.value("kind", "") == kind; });
}

// The line event that says `text`, or null.
json line_saying(const std::vector<json> &all, const std::string &text) {
  for (const json &e : of_kind(all, "line"))
    if (e.value("text", "") == text)
      return e;
  return nullptr;
}

pid_t started_pid(const std::vector<json> &all, const std::string &command) {
  for (const json &e : of_kind(all, "started"))
    if (e.value("command", "") == command)
      return e.value("pid", 0);
  return 0;
}

std::vector<json> object_changes(const std::vector<json> &all, const std::string &object) {
  return where(
      all, [&](const json &e) { return e.value("kind", "") == "object_change" && e.value("object", "") == object; });
}

// The object changes of `object` that `pid`'s call `call` made.
std::vector<json> changes_by(const std::vector<json> &all, const std::string &object, pid_t pid,
                             const std::string &call) {
  return where(object_changes(all, object), [&](const json &e) {
    return e["cause"].value("pid", 0) == pid && e["cause"].value("call", "") == call;
  });
}

std::string texts(const std::vector<json> &all) {
  std::string s;
  for (const json &e : all)
    s += e.dump() + "\n";
  return s;
}

TEST_F(scenario_files, pipe_ping_pong_between_parent_and_child) {
  std::string log;
  auto all = run_json({own_file("pingpong.scn")}, status::exit_code(0), log);
  pid_t parent = started_pid(all, "./pingpong");
  ASSERT_GT(parent, 0) << log;
  auto forks = where(of_kind(all, "forked"), [&](const json &e) { return e.value("pid", 0) == parent; });
  ASSERT_EQ(forks.size(), 1u) << log;
  EXPECT_FALSE(forks[0].value("thread", true)) << "a forked child is a process of its own\n" << forks[0].dump();
  pid_t child = forks[0].value("child", 0);
  // Both pipes, one by pipe and one by pipe2: the C library makes each with pipe2.
  auto pipes = where(of_kind(all, "call"), [&](const json &e) { return e.value("call", "") == "pipe2"; });
  EXPECT_EQ(pipes.size(), 2u) << log;
  for (int n = 1; n <= 3; n++) {
    json ping = line_saying(all, "child: ping " + std::to_string(n));
    json pong = line_saying(all, "parent: pong " + std::to_string(n));
    ASSERT_FALSE(ping.is_null() || pong.is_null()) << log;
    EXPECT_EQ(ping.value("pid", 0), child) << "the child writes each ping line\n" << log;
    EXPECT_EQ(pong.value("pid", 0), parent) << "the parent writes each pong line\n" << log;
    // The parent reads pong n only after the child has printed ping n.
    EXPECT_LE(ping.value("t", 0.0), pong.value("t", 0.0)) << log;
  }
  // Who writes into each pipe, who reads from it, and who blocks: the parent
  // sleeps in its read until the child's pong.
  auto calls_of = [&](pid_t pid, const std::string &call, const std::string &bytes) {
    return where(of_kind(all, "call"), [&](const json &e) {
      return e.value("pid", 0) == pid && e.value("call", "") == call &&
             e.value("text", "").find(bytes) != std::string::npos;
    });
  };
  EXPECT_EQ(calls_of(parent, "write", "\"ping\", 4) = 4").size(), 3u) << log;
  EXPECT_EQ(calls_of(child, "read", "\"ping\", 4) = 4").size(), 3u) << log;
  EXPECT_EQ(calls_of(child, "write", "\"pong\", 4) = 4").size(), 3u) << log;
  EXPECT_EQ(calls_of(parent, "read", "\"pong\", 4) = 4").size(), 3u) << log;
  auto sleeps = where(of_kind(all, "waits_in"),
                      [&](const json &e) { return e.value("pid", 0) == parent && e.value("call", "") == "read"; });
  EXPECT_FALSE(sleeps.empty()) << "the parent waits in read for the child's pong\n" << log;
  for (pid_t pid : {parent, child}) {
    auto ends = where(of_kind(all, "ended"), [&](const json &e) { return e.value("pid", 0) == pid; });
    ASSERT_EQ(ends.size(), 1u) << log;
    EXPECT_EQ(ends[0].value("exit_code", -1), 0) << log;
  }
  // Each pipe as an object of the kernel: made by the parent's pipe2, then
  // each write and read with who made it, the bytes it moved and the bytes
  // left in the pipe after it (a woken reader takes them only after the
  // write).
  auto pipes_made = where(object_changes(all, "pipe"), [](const json &e) { return e.value("made", false); });
  ASSERT_EQ(pipes_made.size(), 2u) << texts(object_changes(all, "pipe"));
  struct pipe_step {
    pid_t by;
    std::string call;
    size_t moved;
    long left;
    bool operator==(const pipe_step &) const = default;
  };
  auto steps_of = [&](const std::string &name) {
    std::vector<pipe_step> got;
    for (const json &e : object_changes(all, "pipe"))
      if (e.value("name", "") == name && !e.value("made", false))
        got.push_back({e["cause"].value("pid", 0), e["cause"].value("call", ""), e.value("size", size_t{0}),
                       e["values"].at(0).get<long>()});
    return got;
  };
  for (size_t k = 0; k < 2; k++) {
    const json &made = pipes_made[k];
    EXPECT_EQ(made["cause"].value("pid", 0), parent) << made.dump();
    EXPECT_EQ(made["cause"].value("call", ""), "pipe2") << made.dump();
    EXPECT_EQ(made["values"], json::array({0})) << "made empty\n" << made.dump();
    EXPECT_EQ(made.value("name", "").rfind("pipe:[", 0), 0u) << made.dump();
    // The first carries the pings from parent to child, the second the pongs back.
    pid_t writer = k == 0 ? parent : child, reader = k == 0 ? child : parent;
    std::vector<pipe_step> want;
    for (int n = 0; n < 3; n++) {
      want.push_back({writer, "write", 4, 4});
      want.push_back({reader, "read", 4, 0});
    }
    auto got = steps_of(made.value("name", ""));
    EXPECT_EQ(got.size(), want.size()) << texts(object_changes(all, "pipe"));
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
      EXPECT_EQ(got[i], want[i]) << "change " << i << " of " << made.value("name", "") << ": by " << got[i].by << " "
                                 << got[i].call << " of " << got[i].moved << ", " << got[i].left
                                 << " left; expected by " << want[i].by << " " << want[i].call << " of "
                                 << want[i].moved << ", " << want[i].left << " left\n"
                                 << texts(object_changes(all, "pipe"));
  }
}

// The lanes view, wide: the column of the lane named `lane` in the heading
// of `out`, or npos.
size_t lane_column(const std::string &out, const std::string &lane) {
  size_t head = out.find("    time ");
  if (head == std::string::npos)
    return std::string::npos;
  std::string line = out.substr(head, out.find('\n', head) - head);
  size_t at = line.find(lane);
  return at;
}

// The column a row that says `text` starts its text at, or npos.
size_t text_column(const std::string &out, const std::string &text) {
  size_t at = out.find(text);
  if (at == std::string::npos)
    return at;
  size_t line = out.rfind('\n', at);
  return at - (line == std::string::npos ? 0 : line + 1);
}

// A lane per thread where a process has more than one, and a lane per pipe:
// each row under its own lane's heading.
TEST_F(scenario_files, the_lanes_give_each_thread_and_each_pipe_a_lane) {
  set_env("COLUMNS", "240");
  struct lane_case {
    const char *file;
    const char *lane; // the lane's heading starts so
    const char *row;  // a row that belongs in it
  };
  for (const lane_case &c : {lane_case{"twothreads.scn", "twothreads thread ", "thread: the semaphore was raised"},
                             lane_case{"pingpong.scn", "pipe:[", "made by 1: pingpong's pipe2: empty"},
                             lane_case{"pingpong.scn", "pipe:[", "4 bytes in it after 1: pingpong's write of 4"}}) {
    auto p = start({"--lanes", own_file(c.file)});
    ASSERT_EQ(p.wait(60s), status::exit_code(0)) << p.out() << p.err();
    size_t lane = lane_column(p.out(), c.lane), row = text_column(p.out(), c.row);
    ASSERT_NE(lane, std::string::npos) << c.file << ": a lane " << c.lane << "...\n" << p.out();
    EXPECT_EQ(row, lane) << c.file << ": \"" << c.row << "\" under the lane " << c.lane << "...\n" << p.out();
  }
}

TEST_F(scenario_files, two_threads_and_a_semaphore_under_ipc_private) {
  std::string log;
  auto all = run_json({own_file("twothreads.scn")}, status::exit_code(0), log);
  pid_t main_thread = started_pid(all, "./twothreads");
  auto sem = object_changes(all, "sem");
  ASSERT_GE(sem.size(), 2u) << log;
  EXPECT_TRUE(sem.front().value("made", false)) << texts(sem);
  EXPECT_EQ(sem.front().value("key", -1), 0) << "made under IPC_PRIVATE\n" << texts(sem);
  EXPECT_EQ(sem.front()["values"], json::array({0})) << texts(sem);
  EXPECT_TRUE(sem.back().value("gone", false)) << texts(sem);
  EXPECT_EQ(sem.back()["cause"].value("pid", 0), main_thread) << texts(sem);
  // The other thread is the one asleep in semop, and it is traced: its own
  // line comes before main's last.
  auto waits = where(of_kind(all, "waits_in"), [](const json &e) { return e.value("call", "") == "semop"; });
  ASSERT_FALSE(waits.empty()) << log;
  EXPECT_NE(waits[0].value("pid", 0), main_thread) << log;
  // It is drawn as a thread of main's process, not as a process of its own.
  auto made = where(of_kind(all, "forked"), [&](const json &e) { return e.value("pid", 0) == main_thread; });
  ASSERT_EQ(made.size(), 1u) << log;
  EXPECT_TRUE(made[0].value("thread", false)) << made[0].dump();
  EXPECT_EQ(made[0].value("child", 0), waits[0].value("pid", 0)) << made[0].dump();
  auto ends =
      where(of_kind(all, "ended"), [&](const json &e) { return e.value("pid", 0) == made[0].value("child", 0); });
  ASSERT_EQ(ends.size(), 1u) << log;
  EXPECT_TRUE(ends[0].value("thread", false)) << ends[0].dump();
  json raised = line_saying(all, "thread: the semaphore was raised");
  json done = line_saying(all, "main: done");
  ASSERT_FALSE(raised.is_null() || done.is_null()) << log;
  EXPECT_EQ(raised.value("pid", 0), waits[0].value("pid", 0)) << log;
  EXPECT_LE(raised.value("t", 0.0), done.value("t", 0.0)) << log;
}

TEST_F(scenario_files, a_shared_memory_counter_under_another_key) {
  std::string log;
  auto all = run_json({own_file("counter.scn")}, status::exit_code(0), log);
  auto shm = object_changes(all, "shm");
  ASSERT_FALSE(shm.empty()) << log;
  EXPECT_TRUE(shm.front().value("made", false)) << texts(shm);
  EXPECT_EQ(shm.front().value("key", -1), 1234) << texts(shm);
  std::vector<long> attached;
  for (const json &e : shm)
    if (!e.value("made", false) && !e.value("gone", false))
      attached.push_back(e["values"].at(0).get<long>());
  EXPECT_EQ(attached, (std::vector<long>{1, 0, 1, 0})) << texts(shm);
  EXPECT_TRUE(shm.back().value("gone", false)) << texts(shm);
  EXPECT_EQ(shm.back()["cause"].value("pid", 0), started_pid(all, "./counter remove")) << texts(shm);
  EXPECT_FALSE(line_saying(all, "counter: 1").is_null()) << log;
  EXPECT_FALSE(line_saying(all, "counter: 2").is_null()) << log;
}

// An undo under another key: the kernel's change at the end, with the
// values before it, and the file's expectation of it met.
TEST_F(scenario_files, an_undo_under_another_key_is_the_kernels_at_the_end) {
  std::string log;
  auto all = run_json({own_file("undo.scn")}, status::exit_code(0), log);
  pid_t undo = started_pid(all, "./undo");
  auto sem = object_changes(all, "sem");
  ASSERT_FALSE(sem.empty()) << log;
  const json &last = sem.back();
  EXPECT_EQ(last.value("key", 0), 5678) << texts(sem);
  EXPECT_EQ(last["cause"].value("kind", ""), "undo") << texts(sem);
  EXPECT_EQ(last["cause"].value("pid", 0), undo) << texts(sem);
  EXPECT_EQ(last["values"], json::array({0})) << texts(sem);
  EXPECT_EQ(last["before"], json::array({1})) << "the values before the undo\n" << texts(sem);
  EXPECT_NE(last.value("words", "").find("semaphore 0 back to 0"), std::string::npos) << texts(sem);
}

TEST_F(scenario_files, a_posix_queue_pair) {
  std::string log;
  auto all = run_json({own_file("mqpair.scn")}, status::exit_code(0), log);
  pid_t server = started_pid(all, "./mqpair serve /labq");
  pid_t client = started_pid(all, "./mqpair ask /labq hello");
  auto waits = where(of_kind(all, "waits_in"), [&](const json &e) {
    return e.value("pid", 0) == server && e.value("call", "") == "mq_timedreceive";
  });
  EXPECT_FALSE(waits.empty()) << "the server sleeps in mq_timedreceive\n" << log;
  auto sends = where(of_kind(all, "call"), [&](const json &e) {
    return e.value("pid", 0) == client && e.value("call", "") == "mq_timedsend";
  });
  EXPECT_EQ(sends.size(), 1u) << log;
  json got = line_saying(all, "server: got hello");
  json answer = line_saying(all, "client: the answer is yes");
  ASSERT_FALSE(got.is_null() || answer.is_null()) << log;
  EXPECT_LE(got.value("t", 0.0), answer.value("t", 0.0)) << log;
  auto unlinks = where(of_kind(all, "call"), [&](const json &e) {
    return e.value("pid", 0) == server && e.value("call", "") == "mq_unlink";
  });
  EXPECT_EQ(unlinks.size(), 2u) << log;
  // The queue as an object of the kernel: made by the server's mq_open, gone with its mq_unlink.
  auto queue = where(object_changes(all, "mq"), [](const json &e) { return e.value("name", "") == "/labq"; });
  ASSERT_GE(queue.size(), 2u) << log;
  EXPECT_TRUE(queue.front().value("made", false)) << texts(queue);
  EXPECT_EQ(queue.front()["values"], json::array({0})) << texts(queue);
  EXPECT_EQ(queue.front()["cause"].value("pid", 0), server) << texts(queue);
  EXPECT_TRUE(queue.back().value("gone", false)) << texts(queue);
  EXPECT_EQ(queue.back()["cause"].value("call", ""), "mq_unlink") << texts(queue);
}

TEST_F(scenario_files, a_named_pipe_of_their_own) {
  std::string log;
  auto all = run_json({own_file("fifo.scn")}, status::exit_code(0), log);
  auto fifo = object_changes(all, "fifo");
  ASSERT_FALSE(fifo.empty()) << log;
  EXPECT_EQ(fifo.front().value("name", ""), "p1") << texts(fifo);
  EXPECT_TRUE(fifo.front().value("made", false)) << texts(fifo);
  EXPECT_EQ(fifo.front()["cause"].value("pid", 0), started_pid(all, "mkfifo p1")) << texts(fifo);
  EXPECT_FALSE(fifo.back().value("gone", false)) << "the pipe is theirs, and stays\n" << texts(fifo);
  pid_t writer = started_pid(all, "sh -c echo through the pipe > p1");
  auto opens = where(of_kind(all, "waits_in"),
                     [&](const json &e) { return e.value("pid", 0) == writer && e.value("call", "") == "open"; });
  EXPECT_FALSE(opens.empty()) << "the writer waits in its open until a reader comes\n" << log;
  // The line is the reader's, on its terminal; the writer's write went into the pipe.
  json line = line_saying(all, "through the pipe");
  ASSERT_FALSE(line.is_null()) << log;
  EXPECT_EQ(line.value("pid", 0), started_pid(all, "cat p1")) << log;
  EXPECT_EQ(where(of_kind(all, "line"), [&](const json &e) { return e.value("pid", 0) == writer; }).size(), 0u) << log;
}

// A named pipe already in the directory is one the run sees from its start:
// waited for, written, read and removed like one the file made.
TEST_F(scenario_files, a_named_pipe_there_before_the_run) {
  ASSERT_EQ(mkfifo((work + "/old").c_str(), 0644), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((work + "/old").c_str(), lab::user(), lab::user()), 0);
  }
  std::string file = work + "/old.scn";
  lab::write_file(file, "deadline 10\n"
                        "terminal 1: sh -c \"echo old news > old\"\n"
                        "wait until a named pipe old appears\n"
                        "wait until terminal 1 waits in open\n"
                        "terminal 2: cat old\n"
                        "wait until terminal 2 prints \"old news\"\n"
                        "terminal 3: rm old\n"
                        "expect terminal 3 ends with status 0\n"
                        "expect no named pipe old\n");
  std::string log;
  auto all = run_json({file}, status::exit_code(0), log);
  auto fifo = object_changes(all, "fifo");
  ASSERT_GE(fifo.size(), 2u) << log;
  EXPECT_EQ(fifo.front().value("name", ""), "old") << texts(fifo);
  EXPECT_TRUE(fifo.front().value("found", false)) << "there before the run\n" << texts(fifo);
  EXPECT_FALSE(fifo.front().value("made", true)) << texts(fifo);
  EXPECT_TRUE(fifo.back().value("gone", false)) << texts(fifo);
  EXPECT_EQ(fifo.back()["cause"].value("pid", 0), started_pid(all, "rm old")) << texts(fifo);
  auto writes = changes_by(all, "pipe", started_pid(all, "sh -c echo old news > old"), "write");
  ASSERT_EQ(writes.size(), 1u) << texts(object_changes(all, "pipe"));
  EXPECT_EQ(writes[0].value("name", ""), "old") << writes[0].dump();
  EXPECT_EQ(writes[0].value("size", size_t{0}), 9u) << writes[0].dump();
}

TEST_F(scenario_files, a_program_that_never_ends_meets_the_deadline) {
  std::string log;
  auto all = run_json({own_file("forever.scn")}, status::exit_code(1), log);
  auto verdicts = of_kind(all, "verdict");
  ASSERT_FALSE(verdicts.empty()) << log;
  std::string first = verdicts[0].value("text", "");
  EXPECT_NE(first.find("line 4, \"wait until terminal 1 ends\""), std::string::npos)
      << "the verdict names the wait that was not met: " << first;
  EXPECT_NE(first.find("deadline is 2 s"), std::string::npos) << first;
  auto ends = of_kind(all, "ended");
  ASSERT_EQ(ends.size(), 1u) << log;
  EXPECT_EQ(ends[0].value("signal_name", ""), "SIGKILL") << ends[0].dump();
  expect_nothing_left(log);
}

TEST_F(scenario_files, a_command_that_cannot_start_is_said_and_the_rest_runs) {
  std::string log;
  auto all = run_json({own_file("nostart.scn")}, status::exit_code(0), log);
  pid_t missing = started_pid(all, "./not-built");
  auto said = where(of_kind(all, "line"), [&](const json &e) { return e.value("pid", 0) == missing; });
  ASSERT_EQ(said.size(), 1u) << log;
  EXPECT_NE(said[0].value("text", "").find("./not-built"), std::string::npos) << said[0].dump();
  EXPECT_NE(said[0].value("text", "").find("No such file or directory"), std::string::npos) << said[0].dump();
  EXPECT_FALSE(line_saying(all, "counter: 1").is_null()) << log;
}

TEST_F(scenario_files, run_commands_each_in_its_own_terminal_until_all_have_ended) {
  std::string log;
  auto p = start({"--plain", "--run", "./counter", "--run", "sh -c 'echo two words'"});
  ASSERT_EQ(p.wait(60s), status::exit_code(0)) << p.out() << p.err();
  (void)log;
  EXPECT_NE(p.out().find("1: counter"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("2: sh"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("| two words"), std::string::npos) << "the quoted words are one argument\n" << p.out();
}

// --step on a file: a stop before each of its steps, naming it by its line,
// and one at its end; the file, stopped at each, still runs as it says.
TEST_F(scenario_files, step_stops_before_each_step_of_the_file) {
  std::string file = own_file("twothreads.scn");
  auto p = lab::start({.argv = {"scenario", "--step", "--plain", file}, .keyboard = true});
  std::vector<std::string> next;
  for (size_t stop = 1;; stop++) {
    auto done = [&] { return p.out().find("\n== 1 scenario") != std::string::npos; };
    auto stopped = [&] {
      size_t at = 0;
      for (size_t k = 0; k < stop && at != std::string::npos; k++)
        at = p.out().find("Enter: go on", at == 0 ? 0 : at + 1);
      return at != std::string::npos;
    };
    if (!lab::eventually([&] { return done() || stopped(); }, 30s) || done())
      break;
    p.type("\n");
  }
  ASSERT_EQ(p.wait(60s), status::exit_code(0)) << p.out();
  for (const char *step : {"line 2: terminal 1: ./twothreads", "line 3: wait until terminal 1 waits in semop",
                           "line 5: type into terminal 1: go", "line 8: expect no semaphore set"})
    EXPECT_NE(p.out().find(step), std::string::npos) << "a stop before " << step << "\n" << p.out();
  size_t stops = 0;
  for (size_t at = 0; (at = p.out().find("Enter: go on", at)) != std::string::npos; at++)
    stops++;
  EXPECT_EQ(stops, 8u) << "one stop before each of the file's 7 steps, and one at its end\n" << p.out();
  EXPECT_NE(p.out().find("what the commands leave: the namespace's objects and the file's directory"),
            std::string::npos)
      << "the last stop leaves the file's directory alone\n"
      << p.out();
}

// Where no namespace of its own can be made, a file's commands would share
// the machine's objects: the runner refuses before anything runs.
TEST_F(scenario_files, without_a_namespace_of_its_own_a_file_runs_only_with_shared_ipc) {
  if (lab::runner_namespace())
    GTEST_SKIP() << "the runner can make a namespace of its own here";
  auto p = start({"--plain", own_file("twothreads.scn")});
  EXPECT_EQ(p.wait(60s), status::exit_code(1)) << p.out() << p.err();
  EXPECT_NE(p.err().find("a scenario file's commands run there only with --shared-ipc given"), std::string::npos)
      << p.err();
  EXPECT_EQ(p.out().find("\n== "), std::string::npos) << "nothing runs\n" << p.out();
}

// With --shared-ipc, given explicitly, the programs share the machine's
// namespace (here the test's own): what they made and left is removed at
// the end, a segment under another key and POSIX queues alike.
TEST_F(scenario_files, shared_ipc_leaves_none_of_their_objects_behind) {
  std::string file = work + "/shared.scn";
  lab::write_file(file, "terminal 1: ./counter\nwait until terminal 1 ends\n"
                        "terminal 2: ./mqpair serve /leftq\nwait until terminal 2 waits in mq_timedreceive\n");
  auto p = start({"--plain", "--shared-ipc", file});
  ASSERT_EQ(p.wait(60s), status::exit_code(0)) << p.out() << p.err();
  EXPECT_NE(p.out().find("the runner removes it"), std::string::npos) << p.out();
  EXPECT_EQ(shmget(1234, 0, 0), -1) << "the segment under key 1234 is left\n" << p.out();
  mqd_t q = mq_open("/leftq", O_RDONLY);
  EXPECT_EQ(q, static_cast<mqd_t>(-1)) << "the queue /leftq is left\n" << p.out();
  if (q != static_cast<mqd_t>(-1)) {
    mq_close(q);
    mq_unlink("/leftq");
  }
  mq_unlink("/leftq.back");
}

// A file's run sampled (no tracer): its waits and expectations on objects
// read what the looks saw, under any key and IPC_PRIVATE, POSIX queues and
// named pipes alike, each told as the tracer tells it, its cause unknown.
struct sampled_case {
  const char *what;
  const char *file;
  const char *object;       // the object its facts are of
  const char *name;         // a POSIX queue's or a named pipe's, else ""
  const char *first;        // its first change: "made", or "found" (there before the run)
  const char *there_before; // a named pipe made in the directory before the run, else ""
  int key;                  // a System V object's, else -1
  bool gone;                // its last change is its removal
};

const sampled_case sampled_cases[] = {
    {"a_semaphore_set_under_ipc_private",
     "terminal 1: ./twothreads\n"
     "wait until a semaphore set with key private appears\n"
     "expect the semaphore set with key private holds 0\n"
     "type into terminal 1: go\n"
     "wait until terminal 1 ends\n"
     "expect no semaphore set with key private\n",
     "sem", "", "made", "", 0, true},
    {"a_segment_under_another_key",
     "terminal 1: ./counter\n"
     "wait until a shared memory segment with key 1234 appears\n"
     "wait until terminal 1 ends\n"
     "expect the shared memory segment with key 1234 has 0 attachments\n"
     "terminal 2: ./counter remove\n"
     "wait until terminal 2 ends\n"
     "expect no shared memory segment with key 1234\n",
     "shm", "", "made", "", 1234, true},
    {"an_undo_under_another_key",
     "terminal 1: ./undo\n"
     "wait until a semaphore set with key 5678 appears\n"
     "wait until terminal 1 ends\n"
     "expect the semaphore set with key 5678 holds 0\n",
     "sem", "", "made", "", 5678, false},
    {"a_posix_queue",
     "terminal 1: ./mqpair serve /labq\n"
     "wait until a posix queue /labq appears\n"
     "expect the posix queue /labq holds 0 messages\n"
     "terminal 2: ./mqpair ask /labq hello\n"
     "wait until terminal 2 ends\n"
     "expect terminal 1 ends with status 0\n"
     "expect no posix queue /labq\n",
     "mq", "/labq", "made", "", -1, true},
    {"a_named_pipe_of_their_own",
     "terminal 1: mkfifo p1\n"
     "wait until a named pipe p1 appears\n"
     "wait until terminal 1 ends\n"
     "terminal 2: rm p1\n"
     "wait until terminal 2 ends\n"
     "expect no named pipe p1\n",
     "fifo", "p1", "made", "", -1, true},
    {"a_named_pipe_there_before_the_run",
     "wait until a named pipe old appears\n"
     "terminal 1: rm -f old\n"
     "wait until terminal 1 ends\n"
     "expect no named pipe old\n",
     "fifo", "old", "found", "old", -1, true},
};

void PrintTo(const sampled_case &c, std::ostream *os) { *os << c.what; }

class sampled_file : public scenario_files, public testing::WithParamInterface<sampled_case> {};

TEST_P(sampled_file, waits_and_expects_read_what_the_looks_saw) {
  const sampled_case &c = GetParam();
  if (*c.there_before) {
    ASSERT_EQ(mkfifo((work + "/" + c.there_before).c_str(), 0644), 0);
  }
  std::string file = work + "/sampled.scn";
  // A wait not met ends the run within the deadline.
  lab::write_file(file, std::string("deadline 10\n") + c.file);
  std::string events = path("events.jsonl");
  auto p = start({"--plain", "--sampled", "--json", events, file});
  lab::status got = p.wait(60s);
  std::string log = p.out() + p.err();
  if (std::string(c.object) == "mq" &&
      log.find("the runner cannot list the POSIX queues of its IPC namespace here") != std::string::npos)
    GTEST_SKIP() << "the runner can list no POSIX queue of its namespace here, and says so\n" << log;
  EXPECT_EQ(got, status::exit_code(0)) << "every wait and expectation of the file met\n" << log;
  auto told = where(object_changes(read_json_log(events), c.object), [&](const json &e) {
    return c.key >= 0 ? e.value("key", -1) == c.key : e.value("name", "") == c.name;
  });
  ASSERT_FALSE(told.empty()) << log;
  EXPECT_TRUE(told.front().value(c.first, false)) << "first " << c.first << "\n" << texts(told);
  EXPECT_EQ(told.back().value("gone", false), c.gone) << texts(told);
  for (const json &e : told)
    EXPECT_EQ(e["cause"].value("kind", ""), "unknown") << "a sampled change names no cause\n" << e.dump();
  expect_nothing_left(log);
}

INSTANTIATE_TEST_SUITE_P(each, sampled_file, testing::ValuesIn(sampled_cases),
                         [](const auto &info) { return std::string(info.param.what); });

struct refused_case {
  const char *what;
  const char *file;
  const char *reason; // the runner's whole message
};

const refused_case refused_files[] = {
    {"a_missing_colon", "terminal 1: ./forever\nterminal 2 ./counter\n",
     "FILE:2: expected a colon after the terminal's number (\"terminal 1: ./server\")"},
    {"an_unknown_step", "# nothing yet\n\nrun ./forever\n", "FILE:3: expected a step:"},
};

class refused_file : public scenario_files, public testing::WithParamInterface<refused_case> {};

TEST_P(refused_file, is_refused_with_its_line_before_anything_runs) {
  std::string file = work + "/bad.scn";
  lab::write_file(file, GetParam().file);
  auto p = start({"--plain", file});
  ASSERT_EQ(p.wait(20s), status::exit_code(2)) << p.out() << p.err();
  std::string reason = GetParam().reason;
  reason.replace(0, 4, file);
  EXPECT_NE(p.err().find("scenario: " + reason), std::string::npos) << "expected: " << reason << "\n" << p.err();
  // Nothing ran: no timeline at all.
  EXPECT_EQ(p.out(), "") << p.out();
}

INSTANTIATE_TEST_SUITE_P(each, refused_file, testing::ValuesIn(refused_files),
                         [](const auto &info) { return std::string(info.param.what); });

// The lab's own scenarios shipped as files (scenarios/), each run as the
// build lays it out, beside bin/ with the programs and the names the
// launchers start, and the facts of its built-in found in its timeline.
struct shipped_case {
  const char *file;
  std::vector<std::string> programs; // "repeat1.out=repeat1": a launcher's name for a program
  std::function<void(const std::vector<json> &all, const std::string &log)> facts;
};

// The bytes `pid`'s calls `call` moved through the named pipe "fifo".
size_t moved_by(const std::vector<json> &all, pid_t pid, const std::string &call) {
  size_t n = 0;
  for (const json &e : changes_by(all, "pipe", pid, call))
    if (e.value("name", "") == "fifo")
      n += e.value("size", size_t{0});
  return n;
}

const shipped_case shipped_cases[] = {
    {"sem.scn",
     {"gate1", "gate2"},
     [](const std::vector<json> &all, const std::string &log) {
       pid_t gate1 = started_pid(all, "./gate1"), gate2 = started_pid(all, "./gate2");
       auto sem = object_changes(all, "sem");
       ASSERT_FALSE(sem.empty()) << log;
       EXPECT_TRUE(sem.front().value("made", false)) << texts(sem);
       EXPECT_EQ(sem.front().value("key", 0), 75) << texts(sem);
       auto raised = changes_by(all, "sem", gate1, "semop");
       ASSERT_EQ(raised.size(), 1u) << texts(sem);
       EXPECT_EQ(raised[0]["values"], json::array({2, 3, 4})) << texts(sem);
       auto lowered = changes_by(all, "sem", gate2, "semop");
       ASSERT_EQ(lowered.size(), 1u) << texts(sem);
       EXPECT_EQ(lowered[0]["values"], json::array({0, 3, 4})) << texts(sem);
       EXPECT_TRUE(sem.back().value("gone", false)) << texts(sem);
       EXPECT_EQ(sem.back()["cause"].value("pid", 0), gate1) << texts(sem);
     }},
    {"shm.scn",
     {"seg1", "seg2"},
     [](const std::vector<json> &all, const std::string &log) {
       pid_t seg1 = started_pid(all, "./seg1"), seg2 = started_pid(all, "./seg2");
       auto shm = object_changes(all, "shm");
       ASSERT_FALSE(shm.empty()) << log;
       EXPECT_TRUE(shm.front().value("made", false)) << texts(shm);
       EXPECT_EQ(shm.front()["cause"].value("pid", 0), seg1) << texts(shm);
       EXPECT_FALSE(where(shm, [](const json &e) { return e["values"] == json::array({2}); }).empty())
           << "seg1 attaches it twice\n"
           << texts(shm);
       auto hangup = where(of_kind(all, "signal_sent"), [&](const json &e) {
         return e.value("pid", 0) == seg2 && e.value("target", 0) == seg1 && e.value("signal_name", "") == "SIGHUP";
       });
       EXPECT_EQ(hangup.size(), 1u) << "seg2 hangs seg1 up\n" << log;
       EXPECT_TRUE(shm.back().value("gone", false)) << texts(shm);
     }},
    {"msg.scn",
     {"qserver", "qclient"},
     [](const std::vector<json> &all, const std::string &log) {
       pid_t server = started_pid(all, "./qserver");
       auto msg = object_changes(all, "msg");
       ASSERT_FALSE(msg.empty()) << log;
       EXPECT_TRUE(msg.front().value("made", false)) << texts(msg);
       EXPECT_EQ(msg.front()["cause"].value("pid", 0), server) << texts(msg);
       EXPECT_EQ(msg.front()["values"], json::array({0})) << texts(msg);
       auto requests = where(msg, [&](const json &e) {
         return e["cause"].value("call", "") == "msgsnd" && e["cause"].value("pid", 0) != server;
       });
       EXPECT_EQ(requests.size(), 2u) << "a request from each client\n" << texts(msg);
       EXPECT_EQ(changes_by(all, "msg", server, "msgsnd").size(), 2u) << "a reply to each\n" << texts(msg);
       EXPECT_TRUE(msg.back().value("gone", false)) << texts(msg);
       EXPECT_EQ(msg.back()["cause"].value("pid", 0), server) << "qserver removes it on SIGTERM\n" << texts(msg);
     }},
    {"fifo.scn",
     {"fifomake", "fifowrite1", "fifowrite2"},
     [](const std::vector<json> &all, const std::string &log) {
       pid_t make = started_pid(all, "./fifomake"), writer1 = started_pid(all, "./fifowrite1"),
             writer2 = started_pid(all, "./fifowrite2"), reader = started_pid(all, "od -c fifo");
       auto fifo = object_changes(all, "fifo");
       ASSERT_FALSE(fifo.empty()) << log;
       EXPECT_TRUE(fifo.front().value("made", false)) << texts(fifo);
       EXPECT_EQ(fifo.front()["cause"].value("pid", 0), make) << texts(fifo);
       for (pid_t writer : {writer1, writer2}) {
         auto opens = where(of_kind(all, "waits_in"), [&](const json &e) {
           return e.value("pid", 0) == writer && e.value("call", "") == "open";
         });
         EXPECT_FALSE(opens.empty()) << "each writer waits in its open until the reader comes\n" << log;
       }
       // Who wrote into the pipe, who read it, and how many bytes: every record of both.
       size_t records = expected::fifo_records * expected::fifo_record().size();
       EXPECT_EQ(moved_by(all, writer1, "write"), records) << texts(object_changes(all, "pipe"));
       EXPECT_EQ(moved_by(all, writer2, "write"), records) << texts(object_changes(all, "pipe"));
       EXPECT_EQ(moved_by(all, reader, "read"), 2 * records) << texts(object_changes(all, "pipe"));
       EXPECT_TRUE(fifo.back().value("gone", false)) << "the file removes it\n" << texts(fifo);
       EXPECT_EQ(fifo.back()["cause"].value("pid", 0), started_pid(all, "rm fifo")) << texts(fifo);
       EXPECT_EQ(fifo.back()["cause"].value("kind", ""), "call") << "removed by rm's unlink, not at its end\n"
                                                                 << texts(fifo);
     }},
    {"runpair.scn",
     {"runpair", "repeat1.out=repeat1", "repeat2.out=repeat2"},
     [](const std::vector<json> &all, const std::string &log) {
       pid_t pair = started_pid(all, "./runpair 1 hello 2 world");
       auto ends = where(of_kind(all, "ended"), [&](const json &e) { return e.value("pid", 0) == pair; });
       ASSERT_EQ(ends.size(), 1u) << log;
       std::string world = expected::repeat_line("repeat2", "world");
       world.pop_back();
       auto worlds = where(of_kind(all, "line"), [&](const json &e) { return e.value("text", "") == world; });
       ASSERT_EQ(worlds.size(), 2u) << "repeat2.out's two lines, at its start and at about runpair's end\n" << log;
       // Its count of 2 runs to about 6 s: at the file's end, past runpair's,
       // it still runs, and the runner ends it.
       auto its_end =
           where(of_kind(all, "ended"), [&](const json &e) { return e.value("label", "") == "repeat2.out"; });
       ASSERT_EQ(its_end.size(), 1u) << log;
       EXPECT_GT(its_end[0].value("t", 0.0), ends[0].value("t", 0.0)) << "repeat2.out goes on after runpair has ended\n"
                                                                      << log;
     }},
};

class shipped_file : public scenario_files, public testing::WithParamInterface<shipped_case> {};

TEST_P(shipped_file, runs_and_shows_what_its_built_in_does) {
  const shipped_case &c = GetParam();
  ASSERT_EQ(mkdir(path("lab").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("lab/bin").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("lab/scenarios").c_str(), 0755), 0);
  for (const std::string &p : c.programs) {
    size_t eq = p.find('=');
    link_in(eq == std::string::npos ? p : p.substr(eq + 1), "lab/bin/" + p.substr(0, eq));
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("lab/bin").c_str(), lab::user(), lab::user()), 0);
  }
  std::string file = path(std::string("lab/scenarios/") + c.file);
  lab::write_file(file, read_file(std::string(LAB_SOURCE_DIR) + "/scenarios/" + c.file));
  std::string log;
  auto all = run_json({file}, status::exit_code(0), log);
  c.facts(all, log);
  expect_nothing_left(log);
}

INSTANTIATE_TEST_SUITE_P(each, shipped_file, testing::ValuesIn(shipped_cases), [](const auto &info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

// Every file of scenarios/ is one of the cases above: none ships untried.
TEST(shipped_files, each_is_run_by_the_test) {
  std::vector<std::string> shipped, tried;
  if (DIR *d = opendir((std::string(LAB_SOURCE_DIR) + "/scenarios").c_str())) {
    while (const dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scn") == 0)
        shipped.push_back(name);
    }
    closedir(d);
  }
  for (const shipped_case &c : shipped_cases)
    tried.emplace_back(c.file);
  std::sort(shipped.begin(), shipped.end());
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(shipped, tried);
}

// A file's text as a document shows it: the lines between two marks, each
// less its indent.
std::string example_in(const std::string &document, const std::string &from, const std::string &to, size_t indent) {
  size_t begin = document.find(from);
  size_t end = begin == std::string::npos ? begin : document.find(to, begin + from.size());
  if (end == std::string::npos)
    return "";
  std::string file, line;
  std::istringstream lines(document.substr(begin + from.size(), end - begin - from.size()));
  while (std::getline(lines, line))
    if (!line.empty() || !file.empty())
      file += (line.size() > indent ? line.substr(indent) : "") + "\n";
  return file;
}

// The README's worked example and the manual page's, as each has it, run
// beside the programs: the page draws every process, object and message.
TEST_F(scenario_files, the_readmes_and_the_manuals_examples_run_as_they_say) {
  struct example {
    std::string file;
    std::vector<std::string> drawn; // on the page
  };
  std::string readme = read_file(std::string(LAB_SOURCE_DIR) + "/README.md");
  std::string manual = read_file(std::string(LAB_SOURCE_DIR) + "/tools/scenario.1");
  size_t complete = manual.find("A complete example");
  ASSERT_NE(complete, std::string::npos) << "the manual page's example";
  for (const example &x :
       {example{example_in(readme, "<!-- their.scn -->\n", "<!-- end of their.scn -->", 4),
                {"client: reply: hello", "server: got hello", "message queue", "key 4242", "msgrcv returns"}},
        example{example_in(manual.substr(complete), ".EX\n", ".EE", 0),
                {"client: reply: hello there", "server: the queue is removed", "message queue", "key 4242"}}}) {
    ASSERT_FALSE(x.file.empty()) << "the example is marked";
    lab::write_file(work + "/their.scn", x.file);
    std::string page = path("their.html");
    auto p = start({"--plain", work + "/their.scn", "--html", page});
    ASSERT_EQ(p.wait(60s), status::exit_code(0)) << x.file << p.out() << p.err();
    std::string html = read_file(page);
    EXPECT_NE(html.find("their.scn"), std::string::npos) << "the page names the file";
    EXPECT_NE(html.find("wait until terminal 1 waits in msgrcv"), std::string::npos)
        << "the page names the file's steps";
    for (const std::string &d : x.drawn)
      EXPECT_NE(html.find(d), std::string::npos) << "the page draws " << d << "\n" << x.file << p.out();
    expect_nothing_left(p.out());
  }
}

} // namespace
