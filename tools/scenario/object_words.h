// A kernel object's change in words, from the change's fields alone: the one
// place where the log, the lanes and the page's hovers get them.
#pragma once

#include <string>

#include "event.h"

// "sem 0 3 4 after gate2's semop", "shm segment removed as seg2's end
// detaches it", "fifo prwxr-xr-x made by fifomake's mknod".
std::string change_words(const event &e);
// "semctl IPC_RMID": the call of a change's cause with its command, as the
// log names it; any other event's call.
std::string cause_call(const event &e);
// A pipe's lane in the lanes view ("pipe:[4242]", "fifo ./p1"), and its
// change there without that name ("4 bytes in it after pingpong's write of 4").
std::string pipe_lane(const event &e);
std::string pipe_change(const event &e);
