// A scenario file run as the lab's own scenarios are: its commands each in
// a terminal of their own, in the file's directory, under the runner's
// tracer and in its IPC namespace; its waits and expectations over what the
// run saw and what the kernel holds. script_file.h reads the file first,
// whole.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "run.h"
#include "script_file.h"

struct file_scenario {
  std::string name;               // the file as the command line names it, or "--run"
  std::string what;               // its line in the log and the page
  std::string dir;                // where its commands run
  script steps;                   // as the reader gave them
  std::vector<std::string> lines; // the steps as written, for "by hand" and the page
  scenario sc;                    // the run's view of it: its lanes, deadline and script
};

// The file at `path`, read whole and accepted, or why it is refused
// ("their.scn:3: expected ...").
std::variant<std::unique_ptr<file_scenario>, std::string> load_file(const std::string &path);
// `scenario --run CMD...`, run in the current directory.
std::variant<std::unique_ptr<file_scenario>, std::string> load_commands(const std::vector<std::string> &commands);

// Runs it, as run_scenario runs one of the lab's, and says how it went.
bool run_file(const file_scenario &f, const settings &config);
