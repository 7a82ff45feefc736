// The message server under load: qserver against echo_server, a program of
// the same build that makes the same calls per request (a receive, the reply
// and one line written) and nothing else; and qserver's peak memory.

#include <sys/msg.h>
#include <sys/syscall.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "lab.h"
#include "sandbox/procfs.h"

namespace bench {

namespace {

// Every round makes this many exchanges, shared among its clients.
constexpr int exchanges = 6000;

// A client forked from the benchmark: `n` exchanges as qclient makes its
// one, each reply checked for the server's pid. It starts when `go` reaches
// its end, with the others.
int client(int go, int n, pid_t server) {
  char c;
  while (read(go, &c, 1) < 0 && errno == EINTR)
    continue;
  int id = msgget(SHARED_KEY, 0);
  int32_t self = getpid();
  message m{};
  for (int i = 0; i < n; i++) {
    m.mtype = 1;
    memcpy(m.mtext, &self, sizeof self);
    if (msgsnd(id, &m, /* msgsz */ sizeof self, /* msgflg */ 0) != 0)
      return 1;
    if (msgrcv(id, &m, sizeof m.mtext, /* msgtyp */ self, /* msgflg */ 0) != static_cast<ssize_t>(sizeof self))
      return 1;
    int32_t from;
    memcpy(&from, m.mtext, sizeof from);
    if (from != server)
      return 1;
  }
  return 0;
}

// True once the queue exists and `server` sleeps in msgrcv; false if it
// ended or a few seconds passed.
bool serving(pid_t server) {
  double deadline = now() + 5;
  while (now() < deadline) {
    if (msgget(SHARED_KEY, 0) >= 0 && sandbox::syscall_of(server) == SYS_msgrcv)
      return true;
    if (!sandbox::alive(server))
      return false;
    usleep(1000);
  }
  return false;
}

// `clients` clients sharing the round's exchanges, against the server now
// serving: seconds from their start to the end of the last, or -1.
double load(pid_t server, int clients) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0)
    return -1;
  std::vector<pid_t> pids;
  pids.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; i++)
    pids.push_back(start_child({.keep_fds = {go[0]}}, [&] { return client(go[0], exchanges / clients, server); }));
  double t0 = now();
  close(go[1]);
  bool ok = true;
  for (pid_t pid : pids)
    ok = exited0(wait_child(pid)) && ok;
  double t = now() - t0;
  close(go[0]);
  return ok ? t : -1;
}

void remove_queue() { msgctl(msgget(SHARED_KEY, 0), IPC_RMID, nullptr); }

// One round with qserver or the floor; seconds, or -1 with `why` set.
double one_round(bool lab, int clients, std::string &why) {
  if (msgget(SHARED_KEY, 0) >= 0) {
    why = "a queue is left under key 75";
    return -1;
  }
  pid_t server = spawn({lab ? bin + "/qserver" : floors + "/echo_server"}, "run");
  double t = serving(server) ? load(server, clients) : -1;
  kill(server, SIGTERM);
  int ws = wait_child(server);
  remove_queue();
  // qserver ends with 0 on SIGTERM; the floor dies of it.
  if (lab ? !exited0(ws) : ws == -1 || !WIFSIGNALED(ws) || WTERMSIG(ws) != SIGTERM)
    why = std::string(lab ? "qserver " : "echo_server ") + describe(ws);
  else if (t < 0)
    why = "a client went unanswered or got another pid";
  return why.empty() ? t : -1;
}

} // namespace

// The two servers take turns, the first place swapping each time; the
// ratio is the floor's time over qserver's (qserver's throughput over the
// floor's), the median of the pairs', with the extremes beside it.
void server_throughput(benchmark::State &state) {
  int clients = static_cast<int>(state.range(0));
  double mine = 0, ref = 0;
  std::vector<double> ratio;
  int turn = 0;
  while (state.KeepRunning()) {
    double t[2] = {-1, -1};
    std::string why;
    in_turn(turn++, [&](bool me) {
      if (why.empty())
        t[me ? 0 : 1] = one_round(me, clients, why);
    });
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      break;
    }
    mine += t[0];
    ref += t[1];
    ratio.push_back(t[1] / t[0]);
    state.SetIterationTime(t[0]);
  }
  if (state.error_occurred())
    return;
  std::sort(ratio.begin(), ratio.end());
  double n = static_cast<double>(state.iterations()) * exchanges;
  state.counters["exchanges_per_s"] = n / mine;
  state.counters["floor_per_s"] = n / ref;
  state.counters["ratio"] = ratio[ratio.size() / 2];
  state.counters["ratio_min"] = ratio.front();
  state.counters["ratio_max"] = ratio.back();
  show_goals(state, {{"ratio", false, 0.9}});
}

// qserver's peak over a round of 8 clients and its SIGTERM, traced to its
// end: the median of nine, against minimal's.
void server_peak(benchmark::State &state) {
  std::vector<long> kib(9), base(9);
  bool ok = true;
  while (state.KeepRunning())
    for (size_t k = 0; k < kib.size() && ok; k++) {
      kib[k] = peak_kib({bin + "/qserver"}, "run", [&ok](pid_t server) {
        ok = serving(server) && load(server, 8) >= 0;
        kill(server, SIGTERM);
      });
      base[k] = peak_kib({floors + "/minimal"}, "run");
    }
  remove_queue();
  if (!ok) {
    state.SkipWithError("qserver did not serve its clients");
    return;
  }
  state.counters["qserver_kib"] = static_cast<double>(median(kib));
  state.counters["minimal_kib"] = static_cast<double>(median(base));
  state.counters["ratio"] = static_cast<double>(median(kib)) / static_cast<double>(median(base));
  show_goals(state, {{"ratio", true, 1.2}});
}

} // namespace bench
