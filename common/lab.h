// What every program of the lab agrees on: the one System V key, the modes
// its objects are made and opened with, and how Russian text reaches the
// terminal as KOI8-R bytes.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <limits.h>
#include <stdlib.h>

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

// How many values GETALL and SETALL move: 3, or more where a program outside
// the lab made the set under the key larger.
inline size_t sem_count(int semid) {
  struct semid_ds ds {};
  union semun arg;
  arg.buf = &ds;
  if (semid >= 0 && semctl(semid, /* semnum */ 0, IPC_STAT, arg) == 0 && ds.sem_nsems > 3)
    return ds.sem_nsems;
  return 3;
}

// The message queue's record. A request is type 1 carrying the client's pid
// in text bytes 0-3; the reply is typed with that pid and carries the
// server's. The client receives into the record it sent from.
struct message {
  long mtype;
  char mtext[256];
};

// A count argument of the workers, read as atoi reads it (leading blanks, a
// sign, digits up to the first other character, 0 without digits), but
// without atoi's undefined overflow: strtol saturates, and the result is
// clamped into an int.
inline int count_of(const char *s) {
  long n = strtol(s, nullptr, 10);
  return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}
