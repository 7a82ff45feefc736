// The kernel's own record of what processes do: a trace instance of tracefs
// with the system-call, scheduler and signal events of the processes it
// follows and all their descendants, on the monotonic clock. A witness
// written by nobody in this project, for the tests that hold the runner's
// timeline against it. Needs root and a tracefs (mounted here when it is not).
//
// One instance can follow many processes at once: while it records, every
// system call of the machine passes each instance's probes, and each one
// made and removed costs tens of milliseconds of the kernel's time (its
// buffers on every processor), so one instance serves many runs and its
// reader tells them apart by process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sandbox::tracefs {

// One event of the kernel's record, parsed. Which fields mean something
// depends on `what`; the others keep their defaults.
struct record {
  enum kind {
    enter,   // `pid` enters system call `nr`
    leave,   // `pid`'s system call `nr` returns `ret`
    off,     // `pid` leaves the processor in `state` ('R' preempted, 'S', 'D', 't' a ptrace
             // stop, ...), and `child` gets it
    forked,  // `pid` made `child`
    exec,    // `pid` now runs `file`
    exiting, // `pid` begins its end
    taken,   // `pid` is given signal `sig`
    other,
  };
  kind what = other;
  long long us = 0; // CLOCK_MONOTONIC, microseconds (the resolution of the text record)
  pid_t pid = 0;
  long nr = -1, ret = 0;
  char state = 'R';
  pid_t child = 0;
  int sig = 0;
  std::string file;
};

// A trace instance of its own, removed by `finish`.
struct instance {
  std::string mount;    // where tracefs is
  std::string dir;      // instances/NAME under it
  bool mounted = false; // mounted by `make`, unmounted by `finish`
  int pipe = -1;        // its trace_pipe, open from the first `drain`
  std::string part;     // a line the last read cut
};

// Why the kernel's record cannot be had here ("not root", "no tracefs: ..."),
// or "" when it can.
std::string unavailable();

// Makes the instance `name` ("ipclab-PID-N", PID the maker's): the events
// above, the monotonic clock, new children followed (event-fork), nothing
// recorded yet. False with `why`. Instances so named whose maker is gone
// (killed before its `finish`) are removed first.
bool make(instance &in, const std::string &name, std::string &why);

// Which system calls are recorded, of the processes followed: a filter in
// tracefs's own terms over common_pid, comm and id (the call's number),
// "" for all of them. Like `follow` once a process is followed, it waits
// for a grace period of the kernel's (milliseconds to tens of them).
bool calls(instance &in, const std::string &filter, std::string &why);

// Starts recording `pid` and every process it makes from then on, beside
// those followed already: call it before `pid` starts what is to be
// recorded (a process that follows itself has each child it makes
// followed from its fork, at no cost per child).
bool follow(instance &in, pid_t pid, std::string &why);

// Takes what was recorded since the last `drain`, in time order, and goes
// on recording: appended to `out` (and each event's line to `lines`, when
// given). Reading now and then keeps the buffers from filling. False with
// `why` when the record cannot be read or events were lost.
bool drain(instance &in, std::vector<record> &out, std::string &why, std::vector<std::string> *lines = nullptr);

// Stops recording and takes the rest, as `drain` does. False with `why`
// when it cannot be read or events were lost (a buffer filled before it was
// read).
bool take(instance &in, std::vector<record> &out, std::string &why, std::vector<std::string> *lines = nullptr);

// Removes the instance (and the mount `make` made).
void finish(instance &in);

// One line of the text record, parsed; false for a line that is no event.
bool parse(const std::string &line, record &r);

} // namespace sandbox::tracefs
