// The runner's tracer on programs that talk a lot: pingpong's 10,000
// exchanges over each mechanism, bare, under the tracer as the runner drives
// it and under strace -f tracing the same calls, the three taking turns.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "children.h"
#include "tracer.h"

namespace bench {

namespace {

// The calls the tracer's seccomp filter stops at (tracer_calls.cc), by the
// names strace gives them: strace is asked to trace these and only these.
const char *const traced_calls = "write,writev,semget,semop,semtimedop,semctl,shmget,shmat,shmdt,shmctl,"
                                 "msgget,msgsnd,msgrcv,msgctl,mknod,mknodat,open,creat,openat,kill,tkill,"
                                 "tgkill,wait4,waitid,pause,rt_sigsuspend,nanosleep,clock_nanosleep,"
                                 "setpriority,execve,execveat";

std::vector<std::string> pingpong_argv(const char *mech) {
  return {floors + "/pingpong", mech, std::to_string(pingpong_exchanges)};
}

double bare(const char *mech) {
  outcome o = run(pingpong_argv(mech));
  return exited0(o.status) ? o.secs : -1;
}

double under_strace(const std::string &strace, const char *mech) {
  std::vector<std::string> argv = {
      strace, "-f", "-qq", "-tt", "-o", "pingpong.strace", "-e", std::string("trace=") + traced_calls};
  for (const auto &a : pingpong_argv(mech))
    argv.push_back(a);
  outcome o = run(argv);
  return exited0(o.status) ? o.secs : -1;
}

// As the runner runs a program: started under the tracer from before its
// exec, every event taken as it comes and kept, here as a line of a log
// file, until nothing is traced any more.
double under_tracer(const char *mech, std::string &why) {
  tracer::session s;
  if (!tracer::open(s, why))
    return -1;
  s.directories = {tmp};
  tracer::launch l;
  FILE *log = fopen("pingpong.tracer", "w");
  if (log == nullptr || !tracer::prepare(l)) {
    why = "cannot make the tracer's log or its pipe";
    if (log != nullptr)
      (void)fclose(log);
    tracer::close(s);
    return -1;
  }
  std::vector<std::string> argv = pingpong_argv(mech);
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (auto &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  sandbox::spawn_options o;
  o.keep_fds = {l.go_read};
  double t0 = now();
  sandbox::child c = sandbox::spawn_call(o, [&] {
    if (tracer::child_side(l) != 0)
      return 126;
    execv(args[0], args.data());
    return 127;
  });
  if (!c.ok() || !tracer::attach(s, l, c.pid, why)) {
    if (why.empty())
      why = c.why();
    (void)fclose(log);
    tracer::close(s);
    return -1;
  }
  int status = -1;
  long events = 0;
  while (tracer::busy(s))
    for (const tracer::event &e : tracer::wait(s, 1.0)) {
      events++;
      (void)fprintf(log, "%.6f %d %s %s\n", e.t, e.pid, e.call.c_str(), e.text.c_str());
      if (e.what == tracer::event::ended && e.pid == c.pid)
        status = e.status;
    }
  double t = now() - t0;
  (void)fclose(log);
  tracer::close(s);
  if (!exited0(status)) {
    why = "pingpong under the tracer: " + describe(status);
    return -1;
  }
  return events > 0 ? t : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

// Each round runs the three once, the first place moving on each round, so
// that a neighbour's load falls on all three alike; the figures are the
// medians of the rounds.
void tracing(benchmark::State &state, const char *mech) {
  std::string strace = find_strace();
  if (strace.empty()) {
    state.SkipWithError("strace is not installed");
    return;
  }
  if (std::string why = tracer::unavailable(); !why.empty()) {
    state.SkipWithError(("tracing is not possible here: " + why).c_str());
    return;
  }
  std::array<std::vector<double>, 3> t; // bare, the runner's tracer, strace
  int turn = 0;
  std::string why;
  while (state.KeepRunning()) {
    for (int k = 0; k < 3 && why.empty(); k++) {
      int which = (turn + k) % 3;
      double secs = which == 0 ? bare(mech) : which == 1 ? under_tracer(mech, why) : under_strace(strace, mech);
      if (secs < 0 && why.empty())
        why = std::string(which == 0   ? "pingpong"
                          : which == 1 ? "pingpong under the tracer"
                                       : "pingpong under strace") +
              " failed";
      t[which].push_back(secs);
    }
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(t[1].back());
    turn++;
  }
  double b = median(t[0]), r = median(t[1]), st = median(t[2]);
  state.counters["bare_ms"] = b * 1e3;
  state.counters["tracer_ms"] = r * 1e3;
  state.counters["strace_ms"] = st * 1e3;
  state.counters["tracer_vs_bare"] = r / b;
  state.counters["strace_vs_bare"] = st / b;
  state.counters["tracer_vs_strace"] = r / st;
  show_goals(state, {{"tracer_vs_strace", true, 1.0}});
}

} // namespace bench
