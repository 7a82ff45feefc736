// The manual pages: every program the build ships has one, from the build
// tree and after installing, and every example that a page marks as ending
// by itself does what the page shows when typed into a shell.
//
// A page marks such an example with a comment line right before its .EX:
//   .\" example: output     the output must be the lines shown, in order
//   .\" example: unordered  the same lines, in any order
//   .\" example: runs       as many lines as shown (pids, addresses, dates
//                          differ from run to run); every command succeeds
//   .\" example: typed      the output must be the lines shown, in order,
//                          with the commands typed one by one into an
//                          interactive bash on a pseudo-terminal, as a
//                          person types them
// Lines that begin with "$ " are commands; the others are what they print,
// as a KOI8-R terminal shows it. Job notices of an interactive shell
// ("[1] 4242", "[1]+  Done ...") are not expected: the other examples run
// in a shell without job control.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using lab::status;

enum class check { output, unordered, runs, typed };

struct example {
  std::string page; // "fifomake"
  int line = 0;     // of its .EX
  check how = check::output;
  std::string commands; // one a line
  std::vector<std::string> shown;
  std::string error; // what the page got wrong, if anything
};

void PrintTo(const example &e, std::ostream *os) { *os << e.page << ".1 line " << e.line; }

// The few roff escapes an example uses; anything else means the page and
// this reader disagree, and the example fails rather than run other text.
std::optional<std::string> unroff(const std::string &s) {
  static const std::pair<const char *, const char *> escapes[] = {
      {"\\-", "-"},   {"\\e", "\\"},  {"\\&", ""},    {"\\(aq", "'"},  {"\\(dq", "\""},
      {"\\(ga", "`"}, {"\\(ti", "~"}, {"\\(ha", "^"}, {"\\(rs", "\\"},
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    bool known = false;
    for (auto [from, to] : escapes)
      if (s.compare(i, strlen(from), from) == 0) {
        out += to;
        i += strlen(from);
        known = true;
        break;
      }
    if (!known)
      return std::nullopt;
  }
  return out;
}

std::vector<std::string> pages() {
  std::vector<std::string> v;
  std::string root = LAB_SOURCE_DIR;
  DIR *top = opendir(root.c_str());
  for (struct dirent *d; top && (d = readdir(top));) {
    if (d->d_name[0] == '.' || std::string(d->d_name) == "build")
      continue;
    std::string sub = root + "/" + d->d_name;
    DIR *in = opendir(sub.c_str());
    for (struct dirent *f; in && (f = readdir(in));) {
      std::string n = f->d_name;
      if (n.size() > 2 && n.compare(n.size() - 2, 2, ".1") == 0)
        v.push_back(std::string(sub).append("/").append(n));
    }
    if (in)
      closedir(in);
  }
  if (top)
    closedir(top);
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<example> examples() {
  static const std::regex marker(R"(^\.\\" example: (output|unordered|runs|typed)$)");
  static const std::regex notice(R"(^\[[0-9]+\][+-]? .*)");
  std::vector<example> all;
  for (const auto &file : pages()) {
    std::ifstream in(file);
    std::string page = file.substr(file.rfind('/') + 1);
    page.resize(page.size() - 2);
    std::string line;
    std::smatch m;
    for (int n = 1; std::getline(in, line); n++) {
      if (!std::regex_match(line, m, marker))
        continue;
      example e;
      e.page = page;
      e.how = m[1] == "output"      ? check::output
              : m[1] == "unordered" ? check::unordered
              : m[1] == "typed"     ? check::typed
                                    : check::runs;
      e.line = ++n;
      if (!std::getline(in, line) || line != ".EX")
        e.error = "the marker is not followed by .EX";
      bool closed = false;
      while (e.error.empty() && std::getline(in, line)) {
        n++;
        if (line == ".EE") {
          closed = true;
          break;
        }
        auto text = unroff(line);
        if (!text) {
          e.error = "line " + std::to_string(n) + ": an escape this test does not read: " + line;
          break;
        }
        if (text->rfind("$ ", 0) == 0)
          e.commands += text->substr(2) + "\n";
        else if (!std::regex_match(*text, notice))
          e.shown.push_back(*text);
      }
      if (e.error.empty() && !closed)
        e.error = "no .EE";
      if (e.error.empty() && e.commands.empty())
        e.error = "no command";
      all.push_back(e);
    }
  }
  return all;
}

// The build's programs and the names the launchers start them by, as the
// build lists them (LAB_PROGRAMS): what a person has in bin/.
std::vector<std::string> programs() {
  std::vector<std::string> v;
  std::istringstream in(LAB_PROGRAMS);
  for (std::string name; in >> name;)
    v.push_back(name);
  return v;
}

// Reaps the processes that outlived the shell (a launcher's other worker),
// which the fixture's subreaper made ours; false if some still run at the
// deadline.
bool orphans_end(lab::duration d) {
  return lab::eventually(
      [] {
        for (;;) {
          pid_t r = waitpid(-1, nullptr, WNOHANG);
          if (r > 0)
            continue;
          return r < 0 && errno == ECHILD;
        }
      },
      d);
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines)
    s += l + "\n";
  return s;
}

// The commands typed into an interactive bash on a pseudo-terminal, as its
// controlling terminal, each once the prompt is there; returns what the
// terminal showed but the prompt lines, empty lines and job notices. An
// interactive shell runs each command line as a job of its own and drops the
// rest of a line whose job SIGINT ended; bash -c does neither.
std::string typed(const std::string &commands, const std::string &bin, const std::string &work) {
  const std::string prompt = "[example]$ ";
  std::string path = "PATH=" + bin + ":/usr/bin:/bin", ps1 = "PS1=" + prompt, home = "HOME=" + work;
  char *env[] = {path.data(), ps1.data(), home.data(), const_cast<char *>("TERM=dumb"), nullptr};
  uid_t u = lab::user();
  // Wide: readline redraws a line longer than the terminal, prompt and all.
  struct winsize ws = {.ws_row = 50, .ws_col = 500, .ws_xpixel = 0, .ws_ypixel = 0};
  int fd = -1;
  pid_t pid = forkpty(&fd, nullptr, nullptr, &ws);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++)
      signal(sig, SIG_DFL);
    if (chdir(work.c_str()) != 0 ||
        (getuid() != u && (setgroups(0, nullptr) != 0 || setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0)))
      _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr, env);
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << strerror(errno);
    return "";
  }
  std::string shown;
  auto prompts = [&] {
    size_t n = 0;
    for (size_t at = shown.find(prompt); at != std::string::npos; at = shown.find(prompt, at + 1))
      n++;
    return n;
  };
  // Reads until the terminal has shown `n` prompts, or bash has ended.
  auto until_prompts = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (prompts() < n && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      char buf[4096];
      ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0)
        return false; // EIO: bash has ended
      shown.append(buf, static_cast<size_t>(r));
    }
    return prompts() >= n;
  };
  std::stringstream lines(commands);
  size_t n = 1;
  for (std::string line; std::getline(lines, line); n++) {
    if (!until_prompts(n)) {
      ADD_FAILURE() << "no prompt for \"" << line << "\"; the terminal showed:\n" << lab::show(shown);
      n = 0;
      break;
    }
    line += "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ADD_FAILURE() << "cannot type " << line;
  }
  // The prompt after the last command: its output is all there.
  if (n > 0 && !until_prompts(n))
    ADD_FAILURE() << "no prompt after the last command; the terminal showed:\n" << lab::show(shown);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fd);

  static const std::regex noise(R"(\r|\x1b\[\?2004[hl])");
  static const std::regex notice(R"(^\[[0-9]+\][+-]? .*)");
  std::string out;
  for (const auto &l : lab::lines(std::regex_replace(shown, noise, "")))
    if (!l.empty() && l.rfind(prompt, 0) != 0 && !std::regex_match(l, notice))
      out += l + "\n";
  return out;
}

class man_example : public lab::test, public ::testing::WithParamInterface<example> {};

TEST_P(man_example, works_as_written) {
  const example &e = GetParam();
  ASSERT_TRUE(e.error.empty()) << e.page << ".1: " << e.error;
  // A page may come before its program lands in the build.
  if (access((std::string(LAB_BIN) + "/" + e.page).c_str(), X_OK) != 0)
    GTEST_SKIP() << e.page << " is not built here";

  // Linked where the test's directory is on the build's file system: each
  // example copying every program (the runner is tens of megabytes) took
  // most of this test's processor time.
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0) << strerror(errno);
  for (const auto &p : programs())
    link_in(p, "bin/" + p);
  ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(chown(path("work").c_str(), lab::user(), lab::user()), 0) << strerror(errno);

  // Error messages belong to the output the page shows, in their place.
  std::string script = "exec 2>&1\nexport PATH=" + path("bin") + ":/usr/bin:/bin\n";
  if (e.how == check::runs)
    script += "set -e\n";
  script += e.commands;

  std::string out;
  if (e.how == check::typed) {
    out = typed(e.commands, path("bin"), path("work"));
    script = e.commands;
    EXPECT_TRUE(orphans_end(30s)) << "processes of the example still run";
  } else {
    auto p = lab::start({.argv = {"/bin/bash", "-c", script}, .cwd = "work"});
    EXPECT_EQ(p.wait(60s), status::exit_code(0)) << script;
    EXPECT_TRUE(orphans_end(30s)) << "processes of the example still run";
    out = p.out();
  }

  switch (e.how) {
  case check::output:
  case check::typed:
    EXPECT_TRUE(lab::same_bytes(out, lab::koi8(joined(e.shown)))) << script;
    break;
  case check::unordered: {
    auto want = lab::lines(lab::koi8(joined(e.shown)));
    auto got = lab::lines(out);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(lab::same_bytes(joined(got), joined(want))) << script;
    break;
  }
  case check::runs:
    EXPECT_EQ(lab::lines(out).size(), e.shown.size()) << script << "printed:\n" << lab::show(out);
    break;
  }

  // An example that ends by itself leaves nothing under the key.
  EXPECT_EQ(lab::sem_id(), -1);
  EXPECT_EQ(lab::shm_id(), -1);
  EXPECT_EQ(lab::msg_id(), -1);
}

INSTANTIATE_TEST_SUITE_P(each, man_example, ::testing::ValuesIn(examples()),
                         [](const auto &i) { return i.param.page + "_line" + std::to_string(i.param.line); });

// --- the pages where man looks for them ---

std::string slurp(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page that `man NAME` shows from man1/: NAME.1 itself or the page its
// symlink names, which must be a real page in the same directory.
::testing::AssertionResult page_for(const std::string &man1, const std::string &name) {
  std::string file = man1 + "/" + name + ".1";
  struct stat st;
  if (lstat(file.c_str(), &st) != 0)
    return ::testing::AssertionFailure() << "no " << file;
  std::string real = file;
  if (S_ISLNK(st.st_mode)) {
    char to[PATH_MAX];
    ssize_t n = readlink(file.c_str(), to, sizeof to - 1);
    std::string target(to, n < 0 ? 0 : static_cast<size_t>(n));
    if (target.find('/') != std::string::npos)
      return ::testing::AssertionFailure() << file << " links out of man1: " << target;
    real = man1 + "/" + target;
  }
  std::string text = slurp(real);
  if (text.empty() || text.rfind(".so ", 0) == 0)
    return ::testing::AssertionFailure() << file << " leads to no page (" << real << ")";
  // The NAME line lists every name the page answers to.
  auto at = text.find(".SH NAME\n");
  std::string names = at == std::string::npos ? "" : text.substr(at + 9, text.find('\n', at + 9) - at - 9);
  names.resize(std::min(names.size(), names.find(" \\- ")));
  std::stringstream ss(names);
  bool listed = false;
  for (std::string w; std::getline(ss, w, ',');)
    listed |= w.substr(w.find_first_not_of(' ')) == name;
  if (!listed)
    return ::testing::AssertionFailure() << real << " does not list " << name << " in NAME: " << names;
  // The page is the one beside the sources.
  for (const auto &src : pages())
    if (src.substr(src.rfind('/') + 1) == real.substr(real.rfind('/') + 1) && slurp(src) != text)
      return ::testing::AssertionFailure() << real << " differs from " << src;
  return ::testing::AssertionSuccess();
}

class man_pages : public lab::test {};

// bin/ is where a person lists and runs the programs: a test program or
// anything else among them is in the way.
TEST(build_bin, holds_the_programs_alone) {
  std::vector<std::string> there;
  DIR *d = opendir(LAB_BIN);
  for (struct dirent *e; d && (e = readdir(d));)
    if (e->d_name[0] != '.')
      there.push_back(e->d_name);
  if (d)
    closedir(d);
  auto want = programs();
  std::sort(there.begin(), there.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(there, want) << "in " << LAB_BIN;
}

TEST_F(man_pages, every_installed_program_has_its_page_in_the_build_and_after_installing) {
  std::string prefix = path("prefix");
  // As the tests' own user: cmake writes its manifest into the build tree.
  auto r = lab::run({.argv = {LAB_CMAKE, "--install", LAB_BUILD_DIR, "--prefix", prefix},
                     .stdout_to = lab::out::pipe,
                     .uid = geteuid()},
                    60s);
  ASSERT_EQ(r.st, status::exit_code(0)) << r.out << r.err;

  std::vector<std::string> shipped;
  DIR *d = opendir((prefix + "/bin").c_str());
  for (struct dirent *e; d && (e = readdir(d));)
    if (e->d_name[0] != '.')
      shipped.push_back(e->d_name);
  if (d)
    closedir(d);
  ASSERT_FALSE(shipped.empty()) << "nothing installed under " << prefix << "/bin";
  for (const auto &name : shipped) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(page_for(prefix + "/" + LAB_MANDIR + "/man1", name));
    EXPECT_TRUE(page_for(std::string(LAB_BUILD_DIR) + "/man/man1", name));
  }
}

} // namespace
