// A scenario file: a person's own programs, started in terminals and waited
// on as they would by hand, written as a few lines of a small language
// (the manual page has it whole). This reader only reads: bytes in, a typed
// list of steps or the first error out, and nothing runs until the whole
// file is accepted. script_run.h runs what it gives.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A kernel object a step names: a System V object under a key (any key
// where none is given, or IPC_PRIVATE), a named pipe or a POSIX queue by
// its name.
struct object_ref {
  enum class kind { semaphore_set, shared_memory, message_queue, named_pipe, posix_queue };
  kind what = kind::semaphore_set;
  enum class key_is { any, given, private_key };
  key_is key = key_is::any;
  long key_value = 0;
  std::string name; // a named pipe's path, a POSIX queue's "/name"
  bool operator==(const object_ref &) const = default;
};

struct script_step {
  enum class kind {
    start,          // terminal N: argv
    wait_line,      // wait until terminal N prints a line
    wait_text,      // wait until terminal N prints "text"
    wait_call,      // wait until terminal N waits in call
    wait_end,       // wait until terminal N ends
    wait_object,    // wait until an object appears
    wait_seconds,   // wait N seconds
    type,           // type into terminal N: text
    signal,         // signal terminal N SIG
    expect_status,  // expect terminal N ends with status S
    expect_signal,  // expect terminal N ends by signal SIG
    expect_text,    // expect terminal N prints "text"
    expect_values,  // expect the object holds values / messages / attachments
    expect_absence, // expect no object
  };
  kind what = kind::start;
  int line = 0;     // in the file, from 1
  std::string said; // the line as written, without its comment
  int terminal = 0;
  std::vector<std::string> argv;
  std::string text;         // wait_text, expect_text: what to find; wait_call: the call; type: the line
  double seconds = 0;       // wait_seconds
  int number = 0;           // expect_status: the status; signal, expect_signal: the signal
  object_ref object;        // wait_object, expect_values, expect_absence
  std::vector<long> values; // expect_values: a set's values, or one count
  bool operator==(const script_step &) const = default;
};

struct script {
  double deadline = 30;  // seconds for the whole file
  std::string directory; // where the commands run, as the file names it; empty: the file's own
  std::vector<script_step> steps;
};

struct script_error {
  int line = 0;         // from 1
  std::string expected; // what the reader expected there, in words
};

// Reads a whole file; the first mistake refuses it.
std::variant<script, script_error> read_script(std::string_view bytes);

// The same for `scenario --run CMD...`: each command in a terminal of its
// own, started in order, each then waited on to its end.
std::variant<script, script_error> script_of_commands(const std::vector<std::string> &commands);

// A command's words, as the reader splits them: at blanks, with '...' and
// "..." for a word with blanks in it (\" and \\ inside double quotes). No
// shell reads a command, so it does what its words say and nothing more.
std::variant<std::vector<std::string>, std::string> split_words(std::string_view command);

// A signal by name ("TERM", "SIGTERM") or number; 0 when there is none such.
int signal_named(std::string_view name);
