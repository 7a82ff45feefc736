// A scenario's processes: the ones the runner starts, each with a terminal
// of its own, and the ones found as their descendants; what they print, and
// how they end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "model.h"

struct scenario_run;
struct handles;

// Starts a command from the working directory, as a person types it there,
// with standard output and error on a terminal of its own and, when `group`
// is given, in that process group. A start that fails is a failed check,
// and the process counts as ended. The process's entry is the model's,
// made by the start's event; its handles are the run's.
process &start(scenario_run &run, const std::string &label, const std::vector<std::string> &argv, pid_t group = 0);
// The runner's own child, running `body` in the working directory with its
// terminal as standard output; what it writes to descriptor `data_fd`
// arrives in the process's `data`. `what` tells the log what it does.
process &start_child(scenario_run &run, const std::string &label, const std::string &what,
                     const std::function<int(int data_fd)> &body);
// kill(2), said in the runner's lane first.
void send_signal(scenario_run &run, const process &p, int sig, const std::string &why);
// The runner's handles on p, or nullptr (one it found, or could not start);
// and the bytes its own child passed back.
handles *handles_of(scenario_run &run, const process &p);
std::string data_of(const scenario_run &run, const process &p);

// Reads every terminal and data pipe; with `to_end`, a last unended line
// too. Sampled, each line read is an event of the timeline; traced, the
// bytes wait in its handles' `arrived` for the writes the tracer tells.
void read_terminals(scenario_run &run, bool to_end);
// A line p wrote (the bytes without their newline), at `t`, or now when t
// is negative.
void line_of(scenario_run &run, const process &p, const std::string &bytes, double t = -1);
// Collects what ended among the runner's children: the programs it started
// and, as the runner is a subreaper, the orphans of their launchers. False
// once none is left.
bool reap(scenario_run &run);
// Records p's end (once): with its wait status where `known`, else as its
// parent's to collect (a known status after that is told as collected).
// A negative `t` is now; `together`, the tracer's step it was let go in
// where that step's order is unknown (event::together), 0 for none.
void mark_ended(scenario_run &run, const process &p, int ws, bool known, double t = -1, long together = 0);
// At the end of a run: SIGKILL for p and its process group.
void kill_process(const process &p);
// Collects every child, killing the runner's unseen ones (orphans of a
// killed launcher) as they come, for a few seconds at most.
void collect_children(scenario_run &run);
// Closes every descriptor the runner holds on the run's processes.
void close_all(scenario_run &run);

process *find_pid(scenario_run &run, pid_t pid);
// The lane of p once it runs the program `name`: the one named for it, if
// the scenario has one and p is not one the runner started; else its own.
std::string lane_of(const scenario_run &run, const process &p, const std::string &name);
// A process found as a descendant, by the name it runs.
process *find_named(scenario_run &run, const std::string &name);
inline bool ended(const process &p) { return p.ended; }
inline bool waits_in(const process &p, const std::string &call) { return !p.ended && p.now_in == call; }
// A process not found counts as ended.
inline bool ended(const process *p) { return !p || ended(*p); }
inline bool waits_in(const process *p, const std::string &call) { return p && waits_in(*p, call); }
