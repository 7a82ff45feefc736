// The semaphore rendezvous end to end: gate1 and gate2 against sem_owner and
// sem_peer, two programs of the same build making the same semaphore calls
// with neither signals nor output; and the peaks of gate1 and gate2.

#include <sys/sem.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <sched.h>
#include <signal.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "lab.h"

namespace bench {

namespace {

// True once someone sleeps on semaphore 0 of the set under the key waiting
// for zero: the owner has made, set and raised the set and now waits. False
// if `owner` ended first or nothing happened within a few seconds.
bool owner_waits(pid_t owner) {
  double deadline = now() + 5;
  for (;;) {
    int id = semget(SHARED_KEY, 0, 0);
    if (id >= 0 && semctl(id, /* semnum */ 0, GETZCNT) > 0)
      return true;
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(owner), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != 0)
      return false;
    if (now() > deadline)
      return false;
    sched_yield();
  }
}

// One rendezvous, from the start of the owner to the end of both; seconds,
// or -1 with `why` set.
double rendezvous(bool lab, std::string &why) {
  double t0 = now();
  pid_t owner = spawn({lab ? bin + "/gate1" : floors + "/sem_owner"}, "run");
  if (!owner_waits(owner)) {
    kill(owner, SIGKILL);
    why = describe(reap(owner).status) + ": the owner never waited on semaphore 0";
    semctl(semget(SHARED_KEY, 0, 0), /* semnum */ 0, IPC_RMID);
    return -1;
  }
  pid_t peer = spawn({lab ? bin + "/gate2" : floors + "/sem_peer"}, "run");
  int ws[2] = {wait_child(owner), wait_child(peer)};
  double t = now() - t0;
  if (!exited0(ws[0]) || !exited0(ws[1])) {
    why = "owner " + describe(ws[0]) + ", peer " + describe(ws[1]);
    return -1;
  }
  if (semget(SHARED_KEY, 0, 0) >= 0) {
    why = "the set outlived the rendezvous";
    return -1;
  }
  return t;
}

} // namespace

void scenario_gates(benchmark::State &state) {
  double mine = 0, ref = 0;
  int turn = 0;
  while (state.KeepRunning()) {
    double t[2] = {-1, -1};
    std::string why;
    in_turn(turn++, [&](bool me) {
      if (why.empty())
        t[me ? 0 : 1] = rendezvous(me, why);
    });
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    mine += t[0];
    ref += t[1];
    state.SetIterationTime(t[0]);
  }
  if (state.error_occurred())
    return;
  state.counters["floor_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = mine / ref;
  show_goals(state, {{"ratio", true, 1.1}});
}

// Each program's peak in a whole rendezvous, traced to its end while its
// partner runs untraced: the median of nine, against minimal's.
void gates_peak(benchmark::State &state) {
  std::vector<long> kib[3] = {std::vector<long>(9), std::vector<long>(9), std::vector<long>(9)};
  bool ok = true;
  while (state.KeepRunning())
    for (size_t k = 0; k < 9 && ok; k++) {
      kib[0][k] = peak_kib({bin + "/gate1"}, "run", [&ok](pid_t owner) {
        if (!owner_waits(owner)) {
          ok = false;
          kill(owner, SIGKILL);
          return;
        }
        ok = exited0(reap(spawn({bin + "/gate2"}, "run")).status);
      });
      pid_t owner = spawn({bin + "/gate1"}, "run");
      if (!owner_waits(owner)) {
        kill(owner, SIGKILL);
        reap(owner);
        ok = false;
        break;
      }
      kib[1][k] = peak_kib({bin + "/gate2"}, "run");
      ok = exited0(reap(owner).status) && ok;
      kib[2][k] = peak_kib({floors + "/minimal"}, "run");
    }
  if (!ok || semget(SHARED_KEY, 0, 0) >= 0) {
    semctl(semget(SHARED_KEY, 0, 0), /* semnum */ 0, IPC_RMID);
    state.SkipWithError("a rendezvous did not end as it should");
    return;
  }
  double base = static_cast<double>(median(kib[2]));
  state.counters["gate1_kib"] = static_cast<double>(median(kib[0]));
  state.counters["gate2_kib"] = static_cast<double>(median(kib[1]));
  state.counters["minimal_kib"] = base;
  state.counters["gate1_ratio"] = static_cast<double>(median(kib[0])) / base;
  state.counters["gate2_ratio"] = static_cast<double>(median(kib[1])) / base;
  show_goals(state, {{"gate1_ratio", true, 1.2}, {"gate2_ratio", true, 1.2}});
}

} // namespace bench
