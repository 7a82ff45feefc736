// The stops of --step. Standard input is a terminal (the runner refuses
// --step without one), read a line at a time as the terminal gives it; the
// run's loop goes on between the reads, so the programs' lines and the
// objects' changes still show while the class looks.

#include <sys/types.h>

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "loop.h"
#include "run.h"
#include "step.h"
#include "text.h"

std::string in_namespace(const scenario_run &run, const std::string &command) { return run.config.enter_ipc + command; }

// Waits for a line on standard input: true for Enter (or any other line),
// false for q, the end of the input, or a signal.
static bool wait_for_enter(scenario_run &run) {
  std::string typed;
  for (;;) {
    if (stopped(run))
      return false;
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0)
        return false;
      typed.append(buf, static_cast<size_t>(n));
      size_t nl = typed.find_first_of("\r\n");
      if (nl != std::string::npos) {
        size_t first = typed.find_first_not_of(" \t");
        return first == nl || (typed[first] != 'q' && typed[first] != 'Q');
      }
    }
    tick(run, 20);
  }
}

bool stop_before(scenario_run &run, const pause_point &p) {
  if (!run.config.step)
    return true;
  if (stopped(run))
    return false;
  // What the processes do in the moment before comes out first: the stop follows it.
  double settle = monotonic_seconds() + 0.05;
  while (monotonic_seconds() < settle)
    tick(run, 5);
  flush_lanes(run.how);
  run.steps++;
  printf("\n   ---- step %d: the runner stops here ----\n", run.steps);
  printf("   so far:  %s\n", p.happened.c_str());
  if (!p.look.empty())
    printf("   look at: %s\n", p.look.c_str());
  if (!p.commands.empty())
    printf("   from a second terminal:\n");
  for (const auto &c : p.commands)
    printf("       %s\n", c.c_str());
  printf("   next:    %s\n", p.next.c_str());
  printf("   Enter: go on;  q: end the scenario (the runner removes all it made)\n");
  (void)fflush(stdout);
  // A process shown running makes traced calls without end: held at each
  // a moment, it would show the tracer's stop (t) as its state.
  for (int pid : p.running)
    run.source->run_free(pid, true);
  double began = monotonic_seconds();
  bool go_on = wait_for_enter(run);
  for (int pid : p.running)
    run.source->run_free(pid, false);
  // The stop is the class's time, not the scenario's.
  run.deadline += monotonic_seconds() - began;
  if (!go_on && !stopped(run)) {
    run.quit = true;
    say(run, format("ended by q at step %d", run.steps));
  }
  return go_on;
}

void stop_at_end(scenario_run &run) {
  if (!run.config.step || stopped(run))
    return;
  long running =
      std::count_if(run.model.processes.begin(), run.model.processes.end(), [](const process &p) { return !p.ended; });
  std::string so_far = "the scenario is over, its last line above";
  so_far += running ? format("; %ld of its processes still run%s", running, running == 1 ? "s" : "")
                    : ": every process it started has ended";
  // A scenario file's directory is its own: the runner leaves it as it is,
  // and removes only what the commands left in its namespace.
  bool own_directory = !run.config.directory.empty();
  stop_before(run, {so_far,
                    own_directory ? "what the commands leave: the namespace's objects and the file's directory"
                                  : "what the scenario leaves: the objects under key 75 (none, where each owner "
                                    "removed its own) and the working directory",
                    {in_namespace(run, "ipcs"), "ls -l " + run.dir},
                    own_directory ? "the runner ends what still runs, removes what is left in its namespace, and "
                                    "says whether the file's expectations held"
                                  : "the runner ends what still runs, removes what is left under key 75 and the "
                                    "directory, and says whether the scenario went as expected"});
}
