// The DevTools protocol over a pipe: the browser reads commands from its
// descriptor 3 and writes replies and events on its descriptor 4, each a
// JSON text ended by a NUL byte. A reply is {"id":N,"result":{...}} or
// {"id":N,"error":{...}}, its id first, as Chromium writes it.

#include "browser.h"

#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "sandbox/ns.h"
#include "sandbox/procfs.h"
#include "sandbox/spawn.h"

namespace page_tests {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// How long a reply or a page may take, and the browser to end once closed.
constexpr std::chrono::seconds patience{30}, closing{5};

namespace {

// A JSON string (and so a JavaScript one) holding `s`.
std::string quoted(const std::string &s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      q += esc;
    } else {
      q += c;
    }
  }
  return q + "\"";
}

void utf8(std::string &out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The string value of the first "key" in a JSON text, unescaped; "" when
// there is none. Inside a JSON string a quote is escaped, so the first
// unescaped "key":" is a key.
std::string string_of(const std::string &json, const std::string &key) {
  std::string open = "\"" + key + "\":\"";
  size_t at = json.find(open);
  if (at == std::string::npos)
    return "";
  std::string out;
  for (size_t i = at + open.size(); i < json.size() && json[i] != '"'; i++) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    char e = json[++i];
    if (e == 'u' && i + 4 < json.size()) {
      unsigned long cp = strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16);
      i += 4;
      // A pair of UTF-16 surrogates is one code point.
      if (cp >= 0xd800 && cp < 0xdc00 && i + 6 < json.size() && json.compare(i + 1, 2, "\\u") == 0) {
        unsigned long low = strtoul(json.substr(i + 3, 4).c_str(), nullptr, 16);
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        i += 6;
      }
      utf8(out, cp);
    } else {
      const char *from = "bfnrt", *to = "\b\f\n\r\t";
      const char *k = strchr(from, e);
      out += k && e ? to[k - from] : e;
    }
  }
  return out;
}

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
  for (const char *b : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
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
  std::string target = string_of(call("Target.createTarget", R"({"url":"about:blank"})"), "targetId");
  if (target.empty())
    return;
  session =
      string_of(call("Target.attachToTarget", R"({"targetId":)" + quoted(target) + R"(,"flatten":true})"), "sessionId");
  if (session.empty() && ok())
    fail("no session in the reply to Target.attachToTarget");
}

browser::~browser() {
  if (pid > 0 && ok()) {
    session.clear();
    call("Browser.close");
  }
  close(to);
  close(from);
  if (pid <= 0)
    return;
  // Its helpers end with it; the test reaps any that outlive it.
  auto end = clk::now() + closing;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (clk::now() > end) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
}

void browser::fail(const std::string &what) {
  error = what;
  std::string printed = sandbox::read_file(log);
  if (!printed.empty())
    error += "\nthe browser printed:\n" + printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0);
}

std::string browser::call(const std::string &method, const std::string &params) {
  if (!ok())
    return "";
  std::string id = std::to_string(++sent);
  std::string msg = "{\"id\":" + id + ",\"method\":" + quoted(method) + ",\"params\":" + params;
  if (!session.empty())
    msg += ",\"sessionId\":" + quoted(session);
  msg += "}";
  msg += '\0';
  for (size_t done = 0; done < msg.size();) {
    ssize_t n = write(to, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fail(method + ": write: " + strerror(errno));
      return "";
    }
    done += static_cast<size_t>(n);
  }
  std::string mine = "{\"id\":" + id + ",";
  auto end = clk::now() + patience;
  for (;;) {
    // Events and replies to others are read past.
    for (size_t nul; (nul = unread.find('\0')) != std::string::npos;) {
      std::string reply = unread.substr(0, nul);
      unread.erase(0, nul + 1);
      if (reply.compare(0, mine.size(), mine) != 0)
        continue;
      if (reply.compare(mine.size(), 9, "\"result\":") != 0) {
        fail(method + ": " + reply.substr(0, 1000));
        return "";
      }
      return reply;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
    struct pollfd p = {from, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      fail(method + ": no reply in 30 s");
      return "";
    }
    char chunk[65536];
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fail(method + ": the browser " + (n == 0 ? "ended" : std::string("cannot be read: ") + strerror(errno)));
      return "";
    }
    unread.append(chunk, static_cast<size_t>(n));
  }
}

bool browser::load(const std::string &url, int width, int height) {
  call("Emulation.setDeviceMetricsOverride", "{\"width\":" + std::to_string(width) + ",\"height\":" +
                                                 std::to_string(height) + R"(,"deviceScaleFactor":1,"mobile":false})");
  std::string went = call("Page.navigate", R"({"url":)" + quoted(url) + "}");
  if (!string_of(went, "errorText").empty())
    fail("Page.navigate " + url + ": " + string_of(went, "errorText"));
  // Loaded: this document, not the one before it, and its load event past.
  std::string loaded = "location.href === " + quoted(url) + " && document.readyState === 'complete'";
  auto end = clk::now() + patience;
  while (ok()) {
    std::string r = call("Runtime.evaluate", R"({"expression":)" + quoted(loaded) + R"(,"returnByValue":true})");
    if (r.find("\"value\":true") != std::string::npos)
      return true;
    if (clk::now() > end)
      fail(url + " did not load in 30 s");
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string browser::dom() {
  return string_of(
      call("Runtime.evaluate", R"({"expression":"document.documentElement.outerHTML","returnByValue":true})"), "value");
}

std::string browser::screenshot() {
  return base64_decoded(string_of(call("Page.captureScreenshot", R"({"format":"png"})"), "data"));
}

} // namespace page_tests
