// The call decoders: one row per call the tracer stops at, by family (sem,
// shm, msg, mq, file, process, signal), each turning the call's arguments, and
// the bytes they point at, into the text strace writes. A decoder reads the
// tracee only through `memory`, so a test can hand it bytes of its own.
// Private to the tracer; tracer_calls.h is its face.
#pragma once

#include <stddef.h>

#include <functional>
#include <span>
#include <string>

#include "tracer_session.h"

namespace tracer {

// What a decoder may read beyond the arguments.
struct memory {
  // Up to n bytes at addr: fewer, or none, where the memory cannot be read.
  std::function<std::string(unsigned long long addr, size_t n)> bytes;
  // The NUL-terminated string at addr, without its NUL.
  std::function<std::string(unsigned long long addr)> string;
  // How many semaphores set `id` holds (0 when there is no such set): a
  // SETALL or GETALL array is as long as the set.
  std::function<size_t(int id)> semaphores;
};

// What the tracer does with a call.
struct call_info {
  long nr;
  const char *name; // the kernel's
  bool can_sleep;   // worth "(waits in ...)" when it sleeps (not a write: a
                    // terminal the runner reads is never full for long)
  bool ipc;         // reads or changes a System V object
};

enum class family { sem, shm, msg, mq, file, process, signal };

// A call: what the tracer does with it, and how it reads.
struct call_row {
  call_info info;
  family of;
  // At the entry: the arguments as far as they are known before the call
  // runs, into t.detail, and what the tracer keeps of them (t.bytes, t.path,
  // t.argv). Null: no arguments shown.
  void (*entry)(const memory &m, tracee &t);
  // At the return: the whole argument text, with what the call filled in
  // (a received message, a GETALL's values). Null: t.detail as it is.
  std::string (*at_return)(const memory &m, const tracee &t, long result);
  // A control call's command: which argument, and its name ("IPC_RMID").
  int command_arg = -1;
  std::string (*command)(unsigned long long cmd) = nullptr;
  bool address = false; // its result is an address (shmat): shown in hex
};

// Every row, by family.
std::span<const call_row> call_rows();
// The row of call nr, or nullptr for a call the filter lets through.
const call_row *row_of(long nr);

// read_arguments and call_text, reading through `m`.
void decode_entry(const memory &m, tracee &t);
std::string decode_call(const memory &m, const tracee &t, long result);

} // namespace tracer
