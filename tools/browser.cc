// The DevTools protocol over a pipe: the browser reads commands from its
// descriptor 3 and writes replies and events on its descriptor 4, each a
// JSON text ended by a NUL byte. A reply is {"id":N,"result":{...}} or
// {"id":N,"error":{...}}; an event has no id.

#include "browser.h"

#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/ns.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"

namespace page_tests {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using nlohmann::json;

// How long a reply or a page may take, and the browser to end once closed.
constexpr std::chrono::seconds patience{30}, closing{5};

namespace {

// A JavaScript string holding `s`: a JSON one is.
std::string quoted(const std::string &s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The string `key` of a result, "" when it has none.
std::string string_in(const json &result, const char *key) {
  if (!result.is_object() || !result.contains(key) || !result[key].is_string())
    return "";
  return result[key].get<std::string>();
}

// No library the tests already link decodes base64; a screenshot is all
// that needs it.
std::string base64_decoded(const std::string &s) {
  std::string out;
  unsigned bits = 0;
  int n = 0;
  for (char c : s) {
    const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *d = c ? strchr(digits, c) : nullptr;
    if (!d)
      continue; // padding
    bits = bits << 6 | static_cast<unsigned>(d - digits);
    if ((n += 6) >= 8) {
      n -= 8;
      out += static_cast<char>(bits >> n & 0xff);
    }
  }
  return out;
}

} // namespace

std::string chromium() {
  // The headless shell first: the same engine without the browser around
  // it, whose headless mode also starts a new-tab page and the address bar's
  // pop-ups, each a renderer of its own (a start of 1.6 CPU-s against 0.3 to
  // 0.4, it and three pages 3.1 to 3.9 against 0.9 to 1.0; the screenshot's
  // bytes the same).
  for (const char *b : {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(b, X_OK) == 0)
      return b;
  return "";
}

browser::browser(const std::string &profile) {
  int commands[2], replies[2];
  if (pipe2(commands, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return;
  }
  if (pipe2(replies, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    close(commands[0]);
    close(commands[1]);
    return;
  }
  log = profile + ".log";
  std::vector<std::string> argv = {chromium(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--proxy-server=127.0.0.1:9",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile};
  // Its sandbox needs a user namespace, and refuses root: the page is the
  // test's own, and the network a closed port.
  if (geteuid() == 0 || !sandbox::user_namespace_allowed())
    argv.push_back("--no-sandbox");
  int in = commands[0], out = replies[1];
  sandbox::child c = sandbox::spawn({.argv = argv,
                                     .stderr_to = sandbox::sink::file,
                                     .stderr_file = log,
                                     .keep_fds = {in, out},
                                     // Moved out of the way first: either may be 3 or 4.
                                     .before_exec = [in, out] {
                                       int a = fcntl(in, F_DUPFD, 10), b = fcntl(out, F_DUPFD, 10);
                                       if (a < 0 || b < 0 || dup2(a, 3) < 0 || dup2(b, 4) < 0)
                                         return errno;
                                       close(a);
                                       close(b);
                                       return 0;
                                     }});
  close(in);
  close(out);
  to = commands[1];
  from = replies[0];
  if (!c.ok()) {
    error = "cannot start " + argv[0] + ": " + c.why();
    return;
  }
  pid = c.pid;
  std::string target = string_in(call("Target.createTarget", {{"url", "about:blank"}}), "targetId");
  if (target.empty())
    return;
  session = string_in(call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}), "sessionId");
  if (session.empty() && ok())
    fail("no session in the reply to Target.attachToTarget");
}

browser::~browser() {
  if (pid > 0 && ok()) {
    session.clear();
    try {
      call("Browser.close", json::object());
    } catch (...) { // out of memory: the browser is killed below all the same
    }
  }
  close(to);
  close(from);
  if (pid <= 0)
    return;
  // Its helpers end with it; the test reaps any that outlive it. The wait
  // sleeps on the browser's pidfd, readable once it has ended.
  int ended = sandbox::open_pidfd(pid);
  struct pollfd p = {ended, POLLIN, 0};
  if (ended < 0 || poll(&p, 1, static_cast<int>(std::chrono::milliseconds(closing).count())) != 1)
    kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (ended >= 0)
    close(ended);
}

void browser::fail(const std::string &what) {
  error = what;
  std::string printed = sandbox::read_file(log);
  if (!printed.empty())
    error += "\nthe browser printed:\n" + printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0);
}

json browser::call(const std::string &method, const json &params) {
  if (!ok())
    return nullptr;
  int id = ++sent;
  json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty())
    command["sessionId"] = session;
  // A byte that is no UTF-8 (in a path) goes as U+FFFD, not as an exception.
  std::string msg = command.dump(-1, ' ', false, json::error_handler_t::replace);
  msg += '\0';
  for (size_t done = 0; done < msg.size();) {
    ssize_t n = write(to, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fail(method + ": write: " + strerror(errno));
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  auto end = clk::now() + patience;
  for (;;) {
    // Events and replies to others are read past.
    for (size_t nul; (nul = unread.find('\0')) != std::string::npos;) {
      std::string text = unread.substr(0, nul);
      unread.erase(0, nul + 1);
      json reply = json::parse(text, nullptr, /* allow_exceptions */ false);
      if (reply.is_discarded()) {
        fail(method + ": not JSON: " + text.substr(0, 1000));
        return nullptr;
      }
      if (!reply.is_object() || !reply.contains("id") || reply["id"] != id)
        continue;
      if (!reply.contains("result") || !reply["result"].is_object()) {
        fail(method + ": " + text.substr(0, 1000));
        return nullptr;
      }
      return reply["result"];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
    struct pollfd p = {from, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      fail(method + ": no reply in 30 s");
      return nullptr;
    }
    char chunk[65536];
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fail(method + ": the browser " + (n == 0 ? "ended" : std::string("cannot be read: ") + strerror(errno)));
      return nullptr;
    }
    unread.append(chunk, static_cast<size_t>(n));
  }
}

bool browser::load(const std::string &url, int width, int height) {
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  std::string error_text = string_in(call("Page.navigate", {{"url", url}}), "errorText");
  if (!error_text.empty())
    fail("Page.navigate " + url + ": " + error_text);
  // Loaded: this document, not the one before it, and its load event past.
  std::string loaded = "location.href === " + quoted(url) + " && document.readyState === 'complete'";
  auto end = clk::now() + patience;
  while (ok()) {
    json r = call("Runtime.evaluate", {{"expression", loaded}, {"returnByValue", true}});
    if (r.is_object() && r.contains("result") && r["result"].is_object() && r["result"].contains("value") &&
        r["result"]["value"] == true)
      return true;
    if (clk::now() > end)
      fail(url + " did not load in 30 s");
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string browser::dom() {
  json r = call("Runtime.evaluate", {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}});
  return r.is_object() && r.contains("result") ? string_in(r["result"], "value") : "";
}

std::string browser::screenshot() {
  return base64_decoded(string_in(call("Page.captureScreenshot", {{"format", "png"}}), "data"));
}

} // namespace page_tests
