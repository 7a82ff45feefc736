// The keeper: a child of the runner that ends what the runner started when
// the runner cannot, because SIGKILL (or a fault of its own) ended it.
// Traced, the tracer's exit-kill does that for every traced process; sampled,
// only the keeper does, for the launchers' orphans too (repeat2.out,
// server.out), which stay in their launcher's process group.
#pragma once

#include <sys/types.h>

// Starts the keeper, which waits in a read of a pipe that only the runner
// holds: at its end of file (the runner gone, or keeper_done), it kills every
// process group it still keeps and, where the runner used the machine's IPC
// namespace (`shared_ipc`), removes what this user left under key 75. False
// when it cannot start.
bool start_keeper(bool shared_ipc);
// A scenario's process group, kept from its start until the scenario's end.
void keep_group(pid_t group);
void forget_group(pid_t group);
// The keeper's pid, or -1: the runner's child, but none of a scenario's.
pid_t keeper_pid();
// At the runner's own end: the keeper ends, and is collected.
void keeper_done();
