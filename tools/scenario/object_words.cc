// A kernel object's change in words. See object_words.h.

#include "object_words.h"

#include "text.h"

namespace {

// Puts one event into words, drawing on its fields alone. change_words first has by_whom name the
// actor, then hands that phrase to the wording function that e.object selects. An empty phrase
// means nobody can be named, and the wording then mostly drops its "by" or "after" part. The flags
// are tested in a fixed order, with gone ahead of made and found, and the first that holds decides
// the sentence. pipe_change takes the same path to pipe_state but leaves out the pipe's name.
std::string values_text(const std::vector<long> &values) {
  std::string s;
  for (long v : values)
    s += " " + std::to_string(v);
  return s;
}

// An event without values counts as 0, so it reads as "not attached", "0 messages" or "empty".
long first(const event &e) { return e.values.empty() ? 0 : e.values[0]; }

// "gate2's semop": the process and the call that made the change, where
// the source knows them.
std::string by_whom(const event &e) {
  if (e.why == event::cause::unknown || e.pid <= 0)
    return "";
  if (e.why == event::cause::call && e.call.empty())
    return e.by; // a process the kernel names, outside any call the tracer saw
  // A cause that is neither a call nor an undo reads as "exit". With by "gate2", call "semctl" and
  // command "IPC_RMID" this gives "gate2's semctl IPC_RMID".
  return e.by + "'s " + (e.why == event::cause::call ? cause_call(e) : e.why == event::cause::undo ? "undo" : "exit");
}

// " after gate2's semop", or " by pid 4242, not started by this run".
std::string after(const event &e, const std::string &by) {
  if (by.empty())
    return "";
  // The test matches the case where by_whom returns the bare name: there is no call for the change
  // to come after, so the word is "by".
  return (e.why == event::cause::call && e.call.empty() ? " by " : " after ") + by;
}

// "key 75", or "IPC_PRIVATE" for an object that no other process finds by a key.
std::string key_words(const event &e) { return e.key == 0 ? "IPC_PRIVATE" : format("key %d", e.key); }

// An undo counts as a process's end just as an exit does, so shm_words words both alike.
bool ending(const event &e) { return e.why == event::cause::undo || e.why == event::cause::exit; }

std::string sem_words(const event &e, const std::string &by) {
  if (e.gone)
    return "sem set removed" + (by.empty() ? "" : " by " + by);
  if (e.made)
    return format("sem set id %d made under %s%s: %zu semaphores, mode %o, values%s", e.id, key_words(e).c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), e.values.size(), e.mode & 0777,
                  values_text(e.values).c_str());
  if (e.found)
    return format("sem set id %d found under %s%s, made before it: %zu semaphores, mode %o, values%s", e.id,
                  key_words(e).c_str(), by.empty() ? "" : (" by " + by).c_str(), e.values.size(), e.mode & 0777,
                  values_text(e.values).c_str());
  // Only the semaphores that the undo altered are listed, by comparing the two vectors index by
  // index. With before 0 3 and values 1 3 the text is "sem 1 3: semaphore 0 back to 1 as gate2's
  // undo is applied". The check against before.size() keeps a shorter before from being read past
  // its end.
  if (e.why == event::cause::undo) {
    std::string back;
    for (size_t i = 0; i < e.values.size(); i++)
      if (i < e.before.size() && e.before[i] != e.values[i])
        back += format("%ssemaphore %zu back to %ld", back.empty() ? "" : ", ", i, e.values[i]);
    return "sem" + values_text(e.values) + ": " + back + " as " + e.by + "'s undo is applied";
  }
  return "sem" + values_text(e.values) + after(e, by);
}

std::string shm_words(const event &e, const std::string &by) {
  if (e.gone)
    return ending(e) ? "shm segment removed as " + e.by + "'s end detaches it"
                     : "shm segment removed" + (by.empty() ? "" : " by " + by);
  long attached = first(e);
  std::string state = attached ? "attached " + times(attached) : "not attached";
  if (e.made)
    return format("shm segment id %d made under %s%s: %zu bytes, mode %o", e.id, key_words(e).c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), e.size, e.mode & 0777);
  if (e.found)
    return format("shm segment id %d found under %s%s, made before it: %zu bytes, mode %o", e.id, key_words(e).c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), e.size, e.mode & 0777);
  // This must come ahead of the plain wordings below, which would tell the attachments but not
  // that the segment has lost its key.
  if (e.left_key)
    return "shm segment off the key, " + state + ": it goes with the last detach" + (by.empty() ? "" : " (" + by + ")");
  if (ending(e))
    return "shm " + state + " as " + e.by + "'s end detaches it";
  return "shm " + state + after(e, by);
}

std::string msg_words(const event &e, const std::string &by) {
  if (e.gone)
    return "msg queue removed" + (by.empty() ? "" : " by " + by);
  long n = first(e);
  // Only exactly 1 takes the singular: "0 messages", "1 message", "2 messages".
  std::string count = format("%ld message%s", n, n == 1 ? "" : "s");
  if (e.made)
    return format("msg queue id %d made under %s%s, mode %o: %s", e.id, key_words(e).c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), e.mode & 0777, count.c_str());
  if (e.found)
    return format("msg queue id %d found under %s%s, made before it, mode %o: %s", e.id, key_words(e).c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), e.mode & 0777, count.c_str());
  return "msg " + count + after(e, by);
}

std::string mq_words(const event &e, const std::string &by) {
  if (e.gone)
    return "mq " + e.text + " unlinked" + (by.empty() ? "" : " by " + by);
  long n = first(e);
  std::string count = format("%ld message%s", n, n == 1 ? "" : "s");
  // The size is the limit on one message, not the room in the whole queue.
  if (e.made)
    return format("mq queue %s made%s: %s of at most %zu bytes", e.text.c_str(),
                  by.empty() ? "" : (" by " + by).c_str(), count.c_str(), e.size);
  return "mq " + e.text + " " + count + after(e, by);
}

std::string fifo_words(const event &e, const std::string &by) {
  // The lab's own is "fifo"; a scenario file's programs name theirs.
  std::string fifo = e.text.empty() ? "fifo" : "fifo ./" + e.text;
  if (e.gone)
    return fifo + " removed" + (by.empty() ? "" : " by " + by);
  // The mask keeps the file type bits: 0010644 leaves 0010000, a named pipe. A mode of 0, which
  // objects.cc stores for anything else called "fifo", fails the test.
  bool is_fifo = (e.mode & 0170000) == 0010000;
  std::string what = is_fifo ? fifo + " " + mode_string(e.mode) : fifo + " (not a named pipe)";
  if (e.found)
    return what + " found in the directory, made before";
  return what + (by.empty() ? "" : " made by " + by);
}

// A pipe's bytes, as who moved how many: "4 bytes in it after pingpong's
// write of 4".
std::string pipe_state(const event &e, const std::string &by) {
  long n = first(e);
  std::string held = n == 0 ? "empty" : format("%ld byte%s in it", n, n == 1 ? "" : "s");
  if (e.made)
    return "made" + (by.empty() ? "" : " by " + by) + ": " + held;
  if (e.found)
    return "found" + (by.empty() ? "" : " by " + by) + format(" of %zu, made before it: ", e.size) + held;
  // held is what the pipe contains now, while e.size is what the call moved, so the two numbers
  // can differ. Without an actor the moved count is dropped too.
  return held + (by.empty() ? "" : format(" after %s of %zu", by.c_str(), e.size));
}

} // namespace

std::string cause_call(const event &e) { return e.command.empty() ? e.call : e.call + " " + e.command; }

std::string change_words(const event &e) {
  std::string by = by_whom(e);
  if (e.object == "sem")
    return sem_words(e, by);
  if (e.object == "shm")
    return shm_words(e, by);
  if (e.object == "msg")
    return msg_words(e, by);
  if (e.object == "fifo")
    return fifo_words(e, by);
  if (e.object == "mq")
    return mq_words(e, by);
  // The prefix tells an unnamed pipe from a named one: "pipe pipe:[4242] empty" against "fifo ./p1
  // empty". A text shorter than five characters simply compares unequal.
  if (e.object == "pipe")
    return (e.text.compare(0, 5, "pipe:") == 0 ? "pipe " : "") + pipe_lane(e) + " " + pipe_state(e, by);
  // A file the runner looks at.
  if (e.gone || e.values.empty())
    return e.object + " missing";
  return format("%s %ld bytes, %s", e.object.c_str(), first(e), e.text.c_str());
}

std::string pipe_lane(const event &e) {
  // The kernel's name for a pipe; a named pipe's is its path, as "fifo" is
  // the lab's own.
  if (e.text.compare(0, 5, "pipe:") == 0 || e.text == "fifo")
    return e.text;
  return "fifo ./" + e.text;
}

std::string pipe_change(const event &e) { return pipe_state(e, by_whom(e)); }
