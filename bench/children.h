// What every part of the benchmark shares: its directory, the children it
// starts and how they ended, and the clock a child stamps before its exec.
#pragma once

#include <sys/types.h>

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sandbox/spawn.h"

namespace bench {

// The built programs, and the floors of the benchmark.
extern const std::string bin;
extern const std::string floors;
// The size of the source a copy takes.
inline constexpr long copy_size = 1L << 17;

// The run's directory, and its removal with calls that are safe in a
// signal handler.
extern char tmp[256];
void remove_tmp();

// The signals that end the benchmark, and the handler that kills every
// child's group and removes the directory first.
extern const int caught[4];
void on_signal(int sig);

// One shared page: a child writes the time just before its execve there, so
// that a start-up figure runs from exec to exit and leaves out fork.
extern struct timespec *stamp;
double now();

// A child in a group of its own, known to the handler: a program, or `body`
// in a forked copy of the benchmark. Its pid, or -1.
pid_t start_child(const sandbox::spawn_options &o, const std::function<int()> &body = {});
// Its wait status, or -1.
int wait_child(pid_t pid);
// A program with /dev/null for its three streams, from `dir`: started so
// that its exec tears down no copy of the benchmark (the time stamped just
// before it), or with `trace` stopping at its exec for a ptrace parent.
pid_t spawn(const std::vector<std::string> &argv, const char *dir = nullptr, bool trace = false);

// Runs `one` for the program (true) and for its floor (false), the first
// place swapping with each `pair`, so that what drifts on the machine (a
// neighbour, the writeback of the last run) falls on both alike.
void in_turn(int pair, const std::function<void(bool program)> &one);

struct outcome {
  int status = -1;
  double secs = 0; // from just before execve to the parent's return from waitpid
};
outcome reap(pid_t pid);
outcome run(const std::vector<std::string> &argv, const char *dir = nullptr);
bool exited0(int ws);
// "exit 0", "killed by Terminated", "not started".
std::string describe(int ws);

// The peak resident set of the program alone, in KiB, or -1; `beside` runs
// once the program does, to give it what it waits for.
long peak_kib(const std::vector<std::string> &argv, const char *dir = nullptr,
              const std::function<void(pid_t)> &beside = {});
// The median; -1 if any is -1.
long median(std::vector<long> v);

// The goals, each a bound on a ratio. A benchmark's label lists
// its goals with the figures measured: "ratio 1.03 <= 1.1 met".
struct goal {
  const char *counter;
  bool at_most; // the ratio must be <= limit, else >= limit
  double limit;
};
// Sets the label from the counters the run left.
void show_goals(benchmark::State &state, const std::vector<goal> &goals);

// strace's path from PATH, or "".
std::string find_strace();

// A file of `size` bytes of every value, the source of the copies.
void make_file(const char *name, long size);

// The benchmarks, by part. copy.cc: the copy of 128 KiB one byte at a time,
// and forkcopy's system calls.
void copy_one_process(benchmark::State &state);
void copy_forkcopy(benchmark::State &state);
void forkcopy_syscalls(benchmark::State &state);

// startup.cc: exec to exit and peak memory, of a floor ("minimal",
// "forkwait") and of each program against its floor.
struct program {
  const char *name;
  std::vector<std::string> argv;
  void (*prepare)(); // before every run, outside the time
  bool forks;        // held against forkwait, not minimal
};
extern const program programs[];
extern const size_t program_count;
void startup_floor(benchmark::State &state, const char *name);
void startup(benchmark::State &state, const program *p);

// rendezvous.cc: gate1 and gate2 against sem_owner and sem_peer, and their
// peaks.
void scenario_gates(benchmark::State &state);
void gates_peak(benchmark::State &state);

// server.cc: qserver against echo_server, under range(0) clients at once;
// and qserver's peak.
void server_throughput(benchmark::State &state);
void server_peak(benchmark::State &state);

// tracing.cc: pingpong's exchanges over `mech` ("sem", "msg", "pipe",
// "signal"), bare, under the runner's tracer and under strace.
inline constexpr long pingpong_exchanges = 10000;
void tracing(benchmark::State &state, const char *mech);

} // namespace bench
