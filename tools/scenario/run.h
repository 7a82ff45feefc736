// One scenario's run: everything it knows, passed to each part that needs
// it (the model, written only through post), and the checks that judge it.
// The loop that waits on its processes is loop.h's.
#pragma once

#include <signal.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "sandbox/spawn.h"
#include "timeline.h"

struct scenario_run;

// One of the lab's scenarios (scenarios.h has their table): a short script
// that starts the programs as a person would, waits for what they do, and
// judges it.
struct scenario {
  const char *name;
  const char *what;                   // its line in --list
  std::vector<std::string> lanes;     // one per process it starts
  std::vector<const char *> programs; // it needs in the working directory
  std::vector<const char *> by_hand;  // the commands a person types
  double seconds;                     // its deadline
  void (*script)(scenario_run &run);
  // The orders of --order it can show, each with its line in --list: one
  // outcome of those the kernel allows, made by holding a process.
  std::vector<std::pair<const char *, const char *>> orders = {};
};

// A span of time (from, to, on the monotonic clock) in which the source
// held the process `pid` at a stop.
struct held_span {
  pid_t pid = 0;
  double from = 0, to = 0;
};

// Something that tells the run what happened, as events it posts (the model
// is apply's to change): the tracer, which holds every process at the calls
// worth telling, or where tracing is impossible the sampler's looks at /proc
// and the objects every millisecond. A source is made for each scenario,
// once its working directory exists.
struct event_source {
  virtual ~event_source() = default;
  // Starts a process as `o` says, running `body` (when there is one)
  // instead of the program of o.argv; the tracer holds it from before its
  // exec. The default starts it through sandbox/.
  virtual sandbox::child launch(scenario_run &run, const sandbox::spawn_options &o, const std::function<int()> &body);
  // Waits up to `seconds` for what the processes do, or for one of `fds`
  // (their terminals) to be readable.
  virtual void wait(scenario_run &run, double seconds, const std::vector<int> &fds);
  // What happened since the last call.
  virtual void poll(scenario_run &run) = 0;
  // How long a wait may last when nothing announces itself, in ms: a
  // sampler learns only by looking, so it looks every millisecond while
  // anything runs.
  virtual int quiet_ms() const { return 1; }
  // Whether the source collects the runner's children itself (a tracer:
  // every child is a traced process, and its stops come with its end).
  virtual bool collects() const { return false; }
  // The runner's own order (--order, and the stops of --step that must
  // catch a moment): holds the process `pid` (or, when 0, the first to run
  // `program`) at its next `call`, before it runs or after its return, until
  // let_go. False where the source cannot hold (the sampler only looks).
  virtual bool hold(pid_t pid, const std::string &program, const std::string &call, bool before) {
    (void)pid, (void)program, (void)call, (void)before;
    return false;
  }
  // Whether a hold keeps `pid` now; and the end of it.
  virtual bool kept(pid_t pid) const {
    (void)pid;
    return false;
  }
  virtual void let_go(pid_t pid) { (void)pid; }
  // A stop of --step that shows a process running: untraced while the class
  // looks (`free`), traced again after (tracer.h's let_run).
  virtual void run_free(pid_t pid, bool free) { (void)pid, (void)free; }
  // The spans in which the source held a process at a stop for long: the
  // runner stopped or off the processor, a hold of --order or --step. None
  // for a source that only looks.
  virtual std::vector<held_span> held_up() const { return {}; }
  // At the end, once everything still running has been killed: what is
  // still to be read, and (where it collects) every child collected.
  virtual void finish(scenario_run &run) { poll(run); }
};

// The same for every scenario of one invocation.
struct settings {
  view how;                                           // without the lanes, which are each scenario's
  bool private_ipc = false;                           // the objects under key 75 are ours alone
  std::string bindir;                                 // the programs, beside the runner
  bool traced = false;                                // every event from the runner's tracer, else sampled
  bool show_calls = false;                            // --trace: the system calls too
  const volatile sig_atomic_t *stop_signal = nullptr; // the signal that asked the runner to stop
  bool step = false;                                  // --step: stop before each step a person takes
  std::string enter_ipc;                              // a second terminal's prefix to enter our namespace
  std::string order;                                  // --order: the outcome to show, "" for the kernel's
  // Called with each scenario's run once its processes have settled, before
  // the runner ends what still runs (--step's last stop).
  std::function<void(scenario_run &)> at_end;
  // A scenario file's: the directory its commands run in, which is not the
  // runner's to make or remove (empty: a temporary one of links to the
  // programs), and standard input on each command's terminal, to type into.
  std::string directory;
  bool typed_into = false;
  // Called with each scenario's run once it is over (--html keeps its events).
  std::function<void(const scenario &, const scenario_run &)> finished;
};

// The runner's own handles on a process it started: the descriptors it
// reads it through, and what it has read there. The runner's, not facts of
// the model.
struct handles {
  pid_t pid = -1; // the process started
  int pty = -1;   // the runner's side of its terminal
  // Sampled, the writer of a terminal's bytes is not known: once other
  // processes hold the terminal too, or the program has gone, its lines are
  // the terminal's. Traced, the terminal's bytes are checked against the
  // writes the tracer saw: `arrived` holds those not yet matched.
  bool shared_terminal = false;
  std::string arrived;
  std::string partial; // bytes of a line not yet ended
  int data_fd = -1;    // what the runner's own child passes back
  std::string data;
};

struct scenario_run {
  const settings &config;
  view how;        // with this scenario's lanes
  std::string dir; // the private working directory
  double t0 = 0, t0_real = 0, deadline = 0;
  std::vector<event> events; // every event of the run, in the order it was recorded
  scenario_model model;      // changed only by post, through apply
  std::deque<handles> io;    // one per process started, in the order started
  std::unique_ptr<event_source> source;
  std::vector<std::string> failures;
  int steps = 0;     // the stops of --step so far
  bool quit = false; // q at a stop ended it
  // A program could not be started: the scenario ends at once.
  bool start_failed = false;

  explicit scenario_run(const settings &s) : config(s), how(s.how) {}
};

// Seconds on the monotonic clock, and since the scenario started.
double monotonic_seconds();
double now(const scenario_run &run);
// The seconds of p's life, from its start to its end (or now), less the
// time the source held it, or a process it waits for (`waits_for`), at a
// stop (held_up): what a verdict on its pace measures, whatever the
// runner's own stops or a class's pauses.
double own_seconds(const scenario_run &run, const process &p, const std::vector<const process *> &waits_for = {});
// A signal asked the runner to stop, or q ended the scenario.
bool stopped(const scenario_run &run);

// Records an event of the run and shows it.
void post(scenario_run &run, event e);
// An event of p, now, in its lane and under its label.
event about(const scenario_run &run, const process &p, event::kind what);
// The runner's own doings and remarks, and a row across every lane.
void say(scenario_run &run, const std::string &text);
void figure(scenario_run &run, const std::string &text);

// --- checks ---

void fail(scenario_run &run, const std::string &what);
bool expect(scenario_run &run, bool ok, const std::string &what);
// "it ended with exit 0", "it is still running".
std::string how_ended(const process &p);
inline int exit_status(int code) { return code << 8; }
// Whether p ended as a wait status `ws` says: the same exit code, or the same signal.
bool expect_status(scenario_run &run, const process &p, int ws, const std::string &why);
// What p's terminal showed, line by line, in order: traced, the lines of
// every process that writes there (p's and its descendants'); sampled, the
// lines read from it, whoever wrote them.
std::vector<printed_line> terminal_lines(const scenario_run &run, const process &p);
// The lines of p, each one of its alternatives, in order, and no more.
bool expect_lines(scenario_run &run, const process &p, const std::vector<std::vector<std::string>> &want);
