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

  bench::register_copy();
  bench::register_startup();
  bench::register_rendezvous();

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
