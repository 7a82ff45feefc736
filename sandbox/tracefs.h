// The kernel's own record of what processes do: a trace instance of tracefs
// with the system-call, scheduler and signal events of one process and all
// its descendants, on the monotonic clock. A witness written by nobody in
// this project, for the tests that hold the runner's timeline against it.
// Needs root and a tracefs (mounted here when it is not).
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
    woken,   // `pid` is woken
    forked,  // `pid` made `child`
    exec,    // `pid` now runs `file`
    exiting, // `pid` begins its end
    sent,    // signal `sig` is generated for `pid`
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
};

// Why the kernel's record cannot be had here ("not root", "no tracefs: ..."),
// or "" when it can.
std::string unavailable();

// Makes the instance `name` ("ipclab-PID-N", PID the maker's): the events
// above, the monotonic clock, new children followed (event-fork), nothing
// recorded yet. False with `why`. Instances so named whose maker is gone
// (killed before its `finish`) are removed first.
bool make(instance &in, const std::string &name, std::string &why);

// Starts recording `pid` and every process it makes from then on, its own
// system calls left out (its forks and its scheduling are kept), and, unless
// `reads`, every read (a copier's thousands would fill the record): call it
// while `pid` waits, before it starts what is to be recorded.
bool follow(instance &in, pid_t pid, std::string &why, bool reads = false);

// Stops recording and returns the record in time order. False with `why`
// when it cannot be read or events were lost.
bool take(instance &in, std::vector<record> &out, std::string &why);

// Removes the instance (and the mount `make` made).
void finish(instance &in);

// One line of the text record, parsed; false for a line that is no event.
bool parse(const std::string &line, record &r);

} // namespace sandbox::tracefs
