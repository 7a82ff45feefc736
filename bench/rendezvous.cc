// The semaphore rendezvous end to end: gate1 and gate2 against two forked
// processes making the same kernel calls, with neither exec nor output.

#include <sys/sem.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <sched.h>
#include <signal.h>

#include <string>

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

// The floor: gate1's and gate2's kernel calls by two forked processes, with
// neither exec nor output.
void bare_owner() {
  int id = semget(SHARED_KEY, /* nsems */ 3, CREATE_MODE);
  unsigned short one[3] = {1, 1, 1};
  union semun arg;
  arg.array = one;
  semctl(id, /* semnum */ 0, SETALL, arg);
  struct sembuf up[3] = {{0, 1, SEM_UNDO}, {1, 2, SEM_UNDO}, {2, 3, SEM_UNDO}};
  semop(id, up, 3);
  struct sembuf zero = {0, 0, SEM_UNDO};
  semop(id, &zero, 1);
  semctl(id, /* semnum */ 0, IPC_RMID);
  _exit(0);
}

void bare_peer() {
  int id = semget(SHARED_KEY, /* nsems */ 3, OPEN_MODE);
  struct sembuf down = {0, -2, SEM_UNDO};
  semop(id, &down, 1);
  struct sembuf zero = {0, 0, SEM_UNDO};
  semop(id, &zero, 1);
  _exit(0);
}

pid_t fork_into(void (*fn)()) {
  return start_child({}, [fn] {
    fn();
    return 0;
  });
}

// One rendezvous, from the start of the owner to the end of both; seconds,
// or -1 with `why` set.
double rendezvous(bool lab, std::string &why) {
  double t0 = now();
  pid_t owner = lab ? spawn({bin + "/gate1"}, "run") : fork_into(bare_owner);
  if (!owner_waits(owner)) {
    kill(owner, SIGKILL);
    why = describe(reap(owner).status) + ": the owner never waited on semaphore 0";
    semctl(semget(SHARED_KEY, 0, 0), /* semnum */ 0, IPC_RMID);
    return -1;
  }
  pid_t peer = lab ? spawn({bin + "/gate2"}, "run") : fork_into(bare_peer);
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
    for (int k = 0; k < 2 && why.empty(); k++) {
      bool me = (k + turn) % 2 == 0;
      t[me ? 0 : 1] = rendezvous(me, why);
    }
    turn++;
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
}

} // namespace bench
