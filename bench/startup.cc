// Start-up: exec to exit, and the peak memory, of the short programs against
// a minimal C++ program of the same build.

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "lab.h"

namespace bench {

namespace {

const std::vector<std::string> minimal = {BENCH_MINIMAL};

void no_fifo() { unlink("run/fifo"); }
void fifo_there() { mkfifo("run/fifo", 0600); }

bool no_ipc_objects() { return semget(SHARED_KEY, 0, 0) < 0 && msgget(SHARED_KEY, 0) < 0; }

} // namespace

void startup_minimal(benchmark::State &state) {
  while (state.KeepRunning()) {
    outcome o = run(minimal, "run");
    if (!exited0(o.status)) {
      state.SkipWithError(("minimal: " + describe(o.status)).c_str());
      break;
    }
    state.SetIterationTime(o.secs);
  }
  std::vector<long> kib(9);
  for (long &k : kib)
    k = peak_kib(minimal, "run");
  state.counters["peak_kib"] = static_cast<double>(median(kib));
}

// The program and the minimal one take turns, the first place swapping each
// time, and the ratio is of their totals over the same stretch of time.
void startup(benchmark::State &state, const program *p) {
  if (!no_ipc_objects()) {
    state.SkipWithError("an object under key 75 is left in the benchmark's namespace");
    return;
  }
  double mine = 0, ref = 0;
  int turn = 0;
  while (state.KeepRunning()) {
    outcome o[2];
    for (int k = 0; k < 2; k++) {
      bool me = (k + turn) % 2 == 0;
      if (p->prepare != nullptr)
        p->prepare();
      o[me ? 0 : 1] = run(me ? p->argv : minimal, "run");
    }
    turn++;
    if (!exited0(o[0].status) || !exited0(o[1].status)) {
      state.SkipWithError(
          (std::string(p->name) + ": " + describe(o[0].status) + ", minimal: " + describe(o[1].status)).c_str());
      break;
    }
    mine += o[0].secs;
    ref += o[1].secs;
    state.SetIterationTime(o[0].secs);
  }
  if (state.error_occurred())
    return;
  std::vector<long> peak[2] = {std::vector<long>(9), std::vector<long>(9)};
  for (size_t k = 0; k < 9; k++)
    for (int me = 0; me < 2; me++) {
      if (p->prepare != nullptr)
        p->prepare();
      peak[me][k] = peak_kib(me == 1 ? p->argv : minimal, "run");
    }
  double kib = static_cast<double>(median(peak[1]));
  double base = static_cast<double>(median(peak[0]));
  state.counters["minimal_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = mine / ref;
  state.counters["peak_kib"] = kib;
  state.counters["peak_ratio"] = kib / base;
  if (!no_ipc_objects())
    state.SkipWithError("the program left an object under key 75");
}

extern const program programs[] = {
    {"gate2_no_set", {bin + "/gate2"}, nullptr},         {"fifomake_new", {bin + "/fifomake"}, no_fifo},
    {"fifomake_again", {bin + "/fifomake"}, fifo_there}, {"sigself", {bin + "/sigself"}, nullptr},
    {"qclient_no_queue", {bin + "/qclient"}, nullptr},   {"repeat1_0_x", {bin + "/repeat1", "0", "x"}, nullptr},
};

} // namespace bench
