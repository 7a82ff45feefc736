// Start-up: exec to exit, and the peak memory, of the short programs against
// the floors of the same build: `minimal`, which does nothing, and for
// forkcopy `forkwait`, which forks and waits.

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "lab.h"

namespace bench {

namespace {

const std::vector<std::string> minimal = {floors + "/minimal"};
const std::vector<std::string> forkwait = {floors + "/forkwait"};

void no_fifo() { unlink("run/fifo"); }
void fifo_there() { mkfifo("run/fifo", 0600); }
void empty_source() {
  unlink("run/empty.copy");
  int fd = creat("run/empty", 0600);
  if (fd >= 0)
    close(fd);
}

bool no_ipc_objects() { return semget(SHARED_KEY, 0, 0) < 0 && msgget(SHARED_KEY, 0) < 0; }

// The median of nine peaks, -1 if one of them failed.
long median_peak(const std::vector<std::string> &argv, void (*prepare)()) {
  std::vector<long> kib(9);
  for (long &k : kib) {
    if (prepare != nullptr)
      prepare();
    k = peak_kib(argv, "run");
  }
  return median(kib);
}

} // namespace

void startup_floor(benchmark::State &state, const char *name) {
  const std::vector<std::string> argv = {floors + "/" + name};
  while (state.KeepRunning()) {
    outcome o = run(argv, "run");
    if (!exited0(o.status)) {
      state.SkipWithError((std::string(name) + ": " + describe(o.status)).c_str());
      break;
    }
    state.SetIterationTime(o.secs);
  }
  state.counters["peak_kib"] = static_cast<double>(median_peak(argv, nullptr));
}

// The program and its floor take turns, the first place swapping each time,
// and the ratio is of their totals over the same stretch of time. The peak
// is held against minimal's in every case: memory a fork adds is the
// program's.
void startup(benchmark::State &state, const program *p) {
  if (!no_ipc_objects()) {
    state.SkipWithError("an object under key 75 is left in the benchmark's namespace");
    return;
  }
  const std::vector<std::string> &floor = p->forks ? forkwait : minimal;
  double mine = 0, ref = 0;
  int turn = 0;
  while (state.KeepRunning()) {
    outcome o[2];
    in_turn(turn++, [&](bool me) {
      if (p->prepare != nullptr)
        p->prepare();
      o[me ? 0 : 1] = run(me ? p->argv : floor, "run");
    });
    if (!exited0(o[0].status) || !exited0(o[1].status)) {
      state.SkipWithError(
          (std::string(p->name) + ": " + describe(o[0].status) + ", floor: " + describe(o[1].status)).c_str());
      break;
    }
    mine += o[0].secs;
    ref += o[1].secs;
    state.SetIterationTime(o[0].secs);
  }
  if (state.error_occurred())
    return;
  double kib = static_cast<double>(median_peak(p->argv, p->prepare));
  double base = static_cast<double>(median_peak(minimal, nullptr));
  state.counters["floor_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = mine / ref;
  state.counters["peak_kib"] = kib;
  state.counters["peak_ratio"] = kib / base;
  show_goals(state, {{"ratio", true, 1.1}, {"peak_ratio", true, 1.2}});
  if (!no_ipc_objects())
    state.SkipWithError("the program left an object under key 75");
}

extern const program programs[] = {
    {"gate2_no_set", {bin + "/gate2"}, nullptr, false},
    {"fifomake_new", {bin + "/fifomake"}, no_fifo, false},
    {"fifomake_again", {bin + "/fifomake"}, fifo_there, false},
    {"fifowrite1_no_fifo", {bin + "/fifowrite1"}, no_fifo, false},
    {"fifowrite2_no_fifo", {bin + "/fifowrite2"}, no_fifo, false},
    {"sigself", {bin + "/sigself"}, nullptr, false},
    {"qclient_no_queue", {bin + "/qclient"}, nullptr, false},
    {"repeat1_0_x", {bin + "/repeat1", "0", "x"}, nullptr, false},
    {"forkcopy_empty", {bin + "/forkcopy", "empty", "empty.copy"}, empty_source, true},
};
extern const size_t program_count = sizeof programs / sizeof programs[0];

} // namespace bench
