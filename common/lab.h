// What every program of the lab agrees on: the one System V key, the modes
// its objects are made and opened with, and how Russian text reaches the
// terminal as KOI8-R bytes.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include "koi8.h"

// The semaphore set, the segment and the queue are all found by this key;
// the three kinds of object have separate key spaces, so they never collide.
inline constexpr key_t SHARED_KEY = 75;

// Owner read and write: execute means nothing for an IPC object, and a mode
// that lets any local user write an object lets them steer its owner.
inline constexpr int OPEN_MODE = 0600;
// No IPC_EXCL: an object left under the key by a killed run is reused.
inline constexpr int CREATE_MODE = IPC_CREAT | OPEN_MODE;

// The C library leaves this union to the program (semctl(2)).
union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The message queue's record. A request is type 1 carrying the client's pid
// in text bytes 0-3; the reply is typed with that pid and carries the
// server's. The client receives into the record it sent from.
struct message {
  long mtype;
  char mtext[256];
};
