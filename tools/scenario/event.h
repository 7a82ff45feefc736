// What the runner records: one typed event per thing that happened, from
// whichever source saw it (the runner's tracer, or where it cannot trace the
// sampler's looks at /proc and the objects), or from the runner itself. The
// model (model.h), the verdicts and every view read these fields; none of
// them reads another part's words.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The lanes every scenario has after its processes' own.
inline const std::string runner_lane = "[runner]";
inline const std::string kernel_lane = "[kernel]";

// One thing that happened. Which fields mean something depends on `what`;
// the others keep their defaults. The kinds are scoped (event::kind::call),
// as some share a name with a field.
struct event {
  enum class kind {
    started,       // the runner started `pid`, running `text` (the command, or what the
                   // runner's own child does), in process group `peer` where not its own:
                   // it runs `program`, writes to `terminal`, at nice `nice`; `traced`:
                   // its events come from the runner's tracer
    start_failed,  // the runner could not start `label` (in `lane`): it counts as ended,
                   // and a verdict says why
    found,         // the tracer met `pid` unseen (its parent's fork came before the runner
                   // traced it): it runs on its own, as `label` in `lane`
    line,          // `pid` wrote `text` on its terminal: the bytes, without the newline
    forked,        // `pid` forked `peer`, which runs `peer_name` until it execs
    execed,        // `pid` now runs `text`, under `label` in `lane`
    adopted,       // `pid` lost its parent: the runner adopts it, as init would; one not
                   // seen before runs `label`, on the lane and terminal of `peer`
    reniced,       // `pid` now runs at nice `nice`
    waits_in,      // `pid` sleeps in the blocking call `call`
    wait_ends,     // `pid`'s blocking call `call` returned; a wait's `peer` is the child it reaped
    seen_asleep,   // a look of the sampler found `pid` asleep in the blocking call `call`
                   // ("": in none) where it tells no waits_in (once told, the same call again)
    ended,         // `pid` ended with the wait status `status`; when not `status_known`,
                   // its parent `peer` (running `peer_name`) collected the status first
    collected,     // the runner collected `pid`, which ended with its status unknown:
                   // the wait status `status`
    signal_sent,   // `pid` (0: the runner) sent `signal_number` to `peer` (0: its own process
                   // group), which runs `peer_name`; `text` says why
    signal_taken,  // `pid` is given `signal_number`, sent by `peer` (0: by the runner or the
                   // kernel), which runs `peer_name`
    stopped,       // `pid` stopped for job control, by `signal_number`
    continued,     // `pid` goes on after a job-control stop
    object_change, // the kernel object `object` ("sem", "shm", "msg", "fifo", or a file the
                   // runner looks at: "source") changed; its state after, and `cause`
    call,          // a system call of `pid` named `call` that returned `result`
                   // (`failed`: an error), `text` as the tracer writes it; the kernel
                   // `object` it went through, where it went through one
    runner_note,   // the runner's own doing or remark, `text`
    figure,        // a row of a figure across every lane, `text`
    verdict,       // an expectation that did not hold, `text`
  };

  // Why an object changed, where the source knows: `pid`'s call `call`
  // ("semctl", with its command apart in `command`: "IPC_RMID"), or its end
  // (the kernel applies its semaphore adjustments, releases its attachments).
  enum class cause { unknown, call, undo, exit };

  double t = 0; // seconds since the scenario started
  kind what = kind::runner_note;
  pid_t pid = 0;
  pid_t peer = 0;
  std::string lane;  // the lane it belongs to: a process's, runner_lane or kernel_lane
  std::string label; // who the log names
  std::string text;
  std::string call;
  std::string command; // object_change: the cause's command, of a control call ("SETALL")
  std::string peer_name;
  int status = 0; // ended: as waitpid gives it
  bool status_known = true;
  int signal_number = 0;
  int nice = 0;
  // Not 0: events the tracer recorded in one step, whose order the kernel does
  // not tell (returns woken together), share it.
  long together = 0;

  // call: its result (a negative errno on failure), and whether it failed;
  // `count`, of the call "repeated": how many more times the process made the
  // failing call before it, since it was last told.
  long result = 0;
  bool failed = false;
  int count = 0;

  // object_change: the object after the change. `values`: a set's
  // semaphores, a segment's attach count, a queue's message count, a named
  // pipe's permission bits, a file's size; none once removed. `before`: the
  // values as the last change left them. `id`, `mode` (the permission bits)
  // and `size` (a segment's bytes, a set's semaphores) are the object's; a
  // named pipe's `mode` has its type bits, none where "fifo" is something
  // else. `made`: first seen, made by the cause; `found`: first seen, but
  // under its key before the cause's call (another's, made before it);
  // `gone`: removed; `off_key`: a removed segment that lives on until its
  // last detach, and `left_key` on the change that took it off. `by` names the process `pid` of the cause; `text` is a
  // file's remark.
  std::string object;
  std::vector<long> values, before;
  cause why = cause::unknown;
  std::string by;
  int id = -1;
  // forked: `peer` is a thread of `pid`'s process, not a process of its own;
  // ended: `pid` is such a thread, and `status` its own end's.
  bool thread = false;
  // started: the command name the kernel gives it, and the terminal it
  // writes to, as /proc names it ("/dev/pts/3"); started and found: its
  // events come from the runner's tracer.
  std::string program, terminal;
  bool traced = false;
  int key = 75; // a System V object's key, 0 for IPC_PRIVATE (the sampler looks under 75 alone, but for a file)
  unsigned mode = 0;
  size_t size = 0;
  bool made = false, found = false, gone = false, off_key = false, left_key = false;
};

// Whether the log, the lanes and the page show e: the kinds that only keep
// the model true (start_failed, found, seen_asleep, collected) are rows of
// none of them, though --json has every event.
inline bool shown(const event &e) {
  using k = event::kind;
  return e.what != k::start_failed && e.what != k::found && e.what != k::seen_asleep && e.what != k::collected;
}
