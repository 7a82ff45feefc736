// The timeline of one scenario: what happened, as values, from whichever
// source saw it (the runner's tracer, or where it cannot trace the
// sampler's looks at /proc and the objects), put in the order of its time, and shown to a
// person as a labelled log (--plain) or as a column per process (--lanes).
// The display is a function of the events alone: a further view of the
// same events needs nothing from the sources.
#pragma once

#include <sys/types.h>

#include <functional>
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
                   // runner's own child does), in process group `peer` where not its own
    line,          // `pid` wrote `text` on its terminal: the bytes, without the newline
    forked,        // `pid` forked `peer`
    execed,        // `pid` now runs `text`
    adopted,       // `pid` lost its parent: the runner adopts it, as init would
    reniced,       // `pid` now runs at nice `nice`
    waits_in,      // `pid` sleeps in the blocking call `call`
    wait_ends,     // `pid`'s blocking call `call` returned; a wait's `peer` is the child it reaped
    ended,         // `pid` ended with the wait status `status`; when not `status_known`,
                   // its parent `peer` (running `peer_name`) collected the status first
    signal_sent,   // `pid` (0: the runner) sent `signal_number` to `peer` (0: its own process
                   // group), which runs `peer_name`; `text` says why
    signal_taken,  // `pid` is given `signal_number`, sent by `peer` (0: by the runner or the
                   // kernel), which runs `peer_name`
    stopped,       // `pid` stopped for job control, by `signal_number`
    continued,     // `pid` goes on after a job-control stop
    object_change, // the kernel object `object` ("sem", "shm", "msg", "fifo") changed:
                   // `values` after the change, `text` as a person reads it; where the
                   // source knows the cause, by `pid`'s call `call` ("undo", "exit": its end)
    call,          // a system call of `pid` named `call`, `text` as the tracer writes it
    runner_note,   // the runner's own doing or remark, `text`
    figure,        // a row of a figure across every lane, `text`
    verdict,       // an expectation that did not hold, `text`
  };

  double t = 0; // seconds since the scenario started
  kind what = kind::runner_note;
  pid_t pid = 0;
  pid_t peer = 0;
  std::string lane;  // the lane it belongs to: a process's, runner_lane or kernel_lane
  std::string label; // who the log names; "" to name `pid` as it is known once shown
  std::string text;
  std::string call;
  std::string object;
  std::vector<long> values; // object_change: a set's semaphores, a segment's attach
                            // count, a queue's message count; none once removed
  std::string peer_name;
  int status = 0; // ended: as waitpid gives it
  bool status_known = true;
  int signal_number = 0;
  int nice = 0;
};

// Events wait here until no source can still bring an earlier one; both the
// tracer's and the sampler's come at once, so none waits (hold 0).
struct timeline {
  double hold = 0;            // the lateness of the slowest source, in seconds
  std::vector<event> waiting; // not yet released, in the order they came
  std::vector<event> history; // every event released, in the order of release
  // The label of an event that came without one, by its pid, asked as it
  // is released: by then the runner knows what the process runs.
  std::function<std::string(pid_t)> name_of;
};

void add(timeline &line, event e);
// The events that no source can precede any more (every one once `all`),
// in the order of their time; among equal times, in the order they came.
// Each has its label by then.
std::vector<event> release(timeline &line, double now, bool all);

// How the timeline is shown.
struct view {
  bool lanes = false;       // a column per lane, else a labelled log
  bool decode_koi8 = false; // the programs' KOI8-R letters as UTF-8
  int width = 100;          // of the terminal, in columns
  std::vector<std::string> lane_names;
  // Lanes: the events shown since the last flush_lanes, waiting to be laid
  // out, as each lane's width is what it holds.
  std::vector<event> pending;
};

// The lanes' heading (nothing for the log; the lanes print theirs as they
// are laid out).
void show_header(const view &how);
// One event on standard output, as a log row; in lanes, kept for flush_lanes.
void show(view &how, const event &e);
// The lanes of the events kept: a lane for each that holds any, each as wide
// as its widest text where the terminal has room (and no narrower than its
// longest word, where it has room for that), under a heading of their names.
void flush_lanes(view &how);
// The words of an event as the log shows them after its label; a line's
// bytes as the program wrote them.
std::string describe(const event &e);
// Bytes a program wrote, made safe for the terminal (control bytes as \xNN)
// and, where asked, with their KOI8-R letters in UTF-8.
std::string printable(const std::string &bytes, bool decode_koi8);
