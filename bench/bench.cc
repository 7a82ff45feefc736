// ipclab_bench: what the lab's programs cost, each beside the floor the kernel
// sets: forkcopy's copy rate and system calls (copy.cc), the start-up time
// and peak memory of the short programs (startup.cc), and the semaphore
// rendezvous end to end (rendezvous.cc).
//
// Everything runs in a private IPC namespace and a private temporary
// directory, so the machine's own objects under key 75 are never touched.

#include <sys/mman.h>
#include <sys/stat.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "children.h"
#include "sandbox/ns.h"

int main(int argc, char *argv[]) {
  sandbox::isolation iso = sandbox::make_ipc_private();
  if (!iso.ok()) {
    (void)fprintf(stderr, "ipclab_bench: no private IPC namespace: %s\n", iso.why().c_str());
    return 1;
  }
  const char *base = getenv("TMPDIR");
  (void)snprintf(bench::tmp, sizeof bench::tmp, "%s/ipclab-bench.XXXXXX",
                 base != nullptr && *base != '\0' ? base : "/tmp");
  if (mkdtemp(bench::tmp) == nullptr || chdir(bench::tmp) != 0 || mkdir("run", 0700) != 0) {
    (void)fprintf(stderr, "ipclab_bench: %s: %s\n", bench::tmp, strerror(errno));
    return 1;
  }
  for (int sig : bench::caught)
    (void)signal(sig, bench::on_signal);
  // cppcheck-suppress invalidFunctionArg ; MAP_ANONYMOUS asks for no file: the descriptor is -1
  void *page = mmap(nullptr, sizeof *bench::stamp, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    (void)fprintf(stderr, "ipclab_bench: %s\n", strerror(errno));
    bench::remove_tmp();
    return 1;
  }
  bench::stamp = static_cast<struct timespec *>(page);
  bench::make_file("src", bench::copy_size);

  // A copy takes a tenth of a second or more, and two processes contending
  // for one offset vary by a third from one copy to the next: fifty pairs,
  // their median and their spread.
  benchmark::RegisterBenchmark("copy_128KiB/one_process_floor", bench::copy_one_process)
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("copy_128KiB/forkcopy_vs_two_process_floor", bench::copy_forkcopy)
      ->Iterations(50)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("forkcopy_syscalls", bench::forkcopy_syscalls)
      ->Arg(16384)
      ->Arg(65536)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (const char *floor : {"minimal", "forkwait"})
    benchmark::RegisterBenchmark((std::string("startup/") + floor).c_str(), bench::startup_floor, floor)
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  for (size_t i = 0; i < bench::program_count; i++)
    benchmark::RegisterBenchmark(("startup/" + std::string(bench::programs[i].name)).c_str(), bench::startup,
                                 &bench::programs[i])
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("scenario/gate1_gate2_vs_floor", bench::scenario_gates)
      ->Iterations(200)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("peak/gate1_gate2", bench::gates_peak)->Iterations(1)->Unit(benchmark::kMillisecond);
  // A round lasts a tenth of a second, and where the scheduler puts the
  // server and a lone client moves it by half: twenty pairs.
  benchmark::RegisterBenchmark("server/qserver_vs_echo_floor", bench::server_throughput)
      ->Arg(1)
      ->Arg(8)
      ->Arg(50)
      ->Iterations(20)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak/qserver", bench::server_peak)->Iterations(1)->Unit(benchmark::kMillisecond);
  // A round of three takes a second or two under a tracer: seven rounds.
  for (const char *mech : {"sem", "msg", "pipe", "signal"})
    benchmark::RegisterBenchmark(("tracing/pingpong_" + std::string(mech)).c_str(), bench::tracing, mech)
        ->Iterations(7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  int rc = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    rc = 1;
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::remove_tmp();
  return rc;
}
