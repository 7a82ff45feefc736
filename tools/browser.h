// A headless Chromium for the page tests, driven over its DevTools pipe: one
// start serves every page a test loads (a start costs 0.3 to 0.4 s of
// processor, a page 0.15 to 0.3). Pages come from disk, and every request
// goes to a port where nothing listens: a page that fetched anything would
// show it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace page_tests {

// The headless browser of this machine (Chromium's headless shell, else
// Chromium itself), or "" when none is installed.
std::string chromium();

class browser {
public:
  // Starts the browser, its profile in the directory `profile`; ok() tells.
  explicit browser(const std::string &profile);
  ~browser();
  browser(const browser &) = delete;
  browser &operator=(const browser &) = delete;

  bool ok() const { return error.empty(); }
  // What failed last, with what the browser printed on standard error.
  std::string error;

  // Opens `url` in a view of width x height and waits until the document
  // has loaded, as --dump-dom waits: false on failure (error says).
  bool load(const std::string &url, int width, int height);
  // The document as the browser serialises it now; "" on failure.
  std::string dom();
  // The view as a PNG; "" on failure.
  std::string screenshot();

private:
  // The result of one DevTools command; null on failure (error says).
  nlohmann::json call(const std::string &method, const nlohmann::json &params);
  void fail(const std::string &what);

  pid_t pid = -1;
  int to = -1, from = -1; // the commands' pipe and the replies'
  std::string log;        // the browser's standard error
  std::string session;    // the page's, once attached
  std::string unread;     // replies read past the one awaited
  int sent = 0;
  std::chrono::steady_clock::time_point deadline;
};

} // namespace page_tests
