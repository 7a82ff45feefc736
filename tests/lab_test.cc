// ./lab, the entry point of a fresh clone: what it asks apt to install, as
// whom, and what it builds and runs, with stand-ins on PATH for dpkg-query,
// apt-get, sudo, cmake, ctest and nproc, and for the runner. Each stand-in writes the
// command it was given, one line, into a log; sudo also says "[sudo]" on
// standard output, where a password prompt would be.

#include <sys/stat.h>

#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

// The packages the scripts read here: one of each set.
const char *const packages = "# what the fixture needs\n"
                             "cmake              run    # the build\n"
                             "strace             test   # scenario --trace\n"
                             "x11-utils          aid    # luit, for the KOI8-R text\n"
                             "clang-tidy         ci     # .ci/run: the static analysis\n";

// The stand-ins on PATH unless a case says otherwise.
const std::vector<std::string> apt = {"dpkg-query", "apt-get", "sudo"};
const std::vector<std::string> all_but_ci = {"cmake", "strace", "x11-utils"};
const std::string build = "cmake --build --preset dev --target scenario";
// What ./lab test runs, the suite N cases at a time: in a tree configured
// before, the build alone (which configures again by itself when it must).
std::vector<std::string> suite(const std::string &jobs, bool configured = true) {
  std::vector<std::string> v = {"cmake --build --preset dev", "ctest --preset dev -j " + jobs};
  if (!configured)
    v.insert(v.begin(), "cmake --preset dev");
  return v;
}

struct lab_case {
  const char *name;
  std::vector<std::string> on_path = apt;    // stand-ins there, of dpkg-query, apt-get, sudo
  std::vector<std::string> installed{};      // what dpkg-query says is installed ("*": all)
  std::vector<std::string> argv = {"./lab"}; // the script, as typed in the clone
  std::vector<std::string> asked{};          // the packages of apt-get install, if it is run
  std::vector<std::string> built{};          // the cmake and scenario calls, in order
  std::vector<std::string> said{};           // what the output holds, before any sudo
  int exit_code = 0;
  bool root = false;            // run as root, else as the unprivileged user
  bool configured = true;       // build/dev holds a configured build
  const char *processors = "2"; // what nproc says
};
void PrintTo(const lab_case &c, std::ostream *os) { *os << c.name; }

const lab_case cases[] = {
    {.name = "nothing_missing_installs_nothing_and_runs_the_scenarios",
     .installed = all_but_ci,
     .argv = {"./lab", "msg", "--plain"},
     .built = {build, "scenario msg --plain"}},
    {.name = "a_first_run_says_it_takes_a_moment_and_configures_before_it_builds",
     .installed = all_but_ci,
     .built = {"cmake --preset dev", build, "scenario"},
     .said = {"the first build", "takes a minute or two"},
     .configured = false},
    {.name = "test_configures_builds_and_runs_the_suite_64_at_once_on_two_processors",
     .installed = {"*"},
     .argv = {"./lab", "test"},
     .built = suite("64", false),
     .configured = false},
    {.name = "test_runs_eight_cases_a_processor_at_once",
     .installed = {"*"},
     .argv = {"./lab", "test"},
     .built = suite("120"),
     .processors = "15"},
    {.name = "test_runs_no_more_than_128_at_once",
     .installed = {"*"},
     .argv = {"./lab", "test"},
     .built = suite("128"),
     .processors = "40"},
    {.name = "test_takes_no_arguments",
     .installed = {"*"},
     .argv = {"./lab", "test", "sem"},
     .said = {"usage: ./lab test"},
     .exit_code = 2},
    {.name = "the_tests_packages_and_a_reading_aid_are_named_not_asked_for",
     .installed = {"cmake"},
     .argv = {"./lab", "sem"},
     .built = {build, "scenario sem"},
     .said = {"x11-utils", "luit, for the KOI8-R text", "not needed to build or run"}},
    {.name = "test_asks_for_the_tests_packages_and_the_aids_through_sudo",
     .installed = {"cmake"},
     .argv = {"./lab", "test"},
     .asked = {"strace", "x11-utils"},
     .built = suite("64"),
     .said = {"strace", "scenario --trace", "x11-utils", "luit, for the KOI8-R text", "sudo apt-get"}},
    {.name = "as_root_test_asks_for_them_without_sudo",
     .installed = {"cmake"},
     .argv = {"./lab", "test"},
     .asked = {"strace", "x11-utils"},
     .built = suite("64"),
     .said = {"strace", "x11-utils"},
     .root = true},
    {.name = "the_ci_installs_its_own_tools_too",
     .installed = all_but_ci,
     .argv = {".ci/install", "--ci"},
     .asked = {"clang-tidy"},
     .said = {"clang-tidy", ".ci/run: the static analysis"}},
    {.name = "no_apt_prints_the_list_and_what_to_do",
     .on_path = {},
     .said = {"cmake", "the build", "no apt", "cmake --preset dev && cmake --build --preset dev"},
     .exit_code = 2},
    {.name = "no_sudo_as_a_user_prints_the_apt_command",
     .on_path = {"dpkg-query", "apt-get"},
     .installed = {"strace", "x11-utils"},
     .said = {"cmake", "as root (apt-get"},
     .exit_code = 2},
    {.name = "no_sudo_and_only_a_reading_aid_missing_still_builds_and_runs",
     .on_path = {"dpkg-query", "apt-get"},
     .installed = {"cmake", "strace"},
     .argv = {"./lab", "sem"},
     .built = {build, "scenario sem"},
     .said = {"x11-utils"}},
};

// A stand-in: logs its name and arguments, then does `then`.
std::string stand_in(const std::string &name, const std::string &log, const std::string &then = "") {
  return "#!/bin/bash\n{ printf %s " + name + "; for a; do printf ' %q' \"$a\"; done; echo; } >> " + log + "\n" + then;
}

class lab_script : public lab::test, public ::testing::WithParamInterface<lab_case> {
protected:
  void SetUp() override {
    lab::test::SetUp();
    if (HasFatalFailure())
      return;
    log = path("log");
    // A clone's scripts, over the fixture's packages.
    for (const auto &d : {"clone", "clone/.ci", "clone/build", "clone/build/dev", "clone/build/dev/bin", "path"})
      ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0) << d;
    for (const auto &f : {"lab", ".ci/install"})
      lab::write_file(path("clone/") + f, lab::read_file(std::string(LAB_SOURCE_DIR) + "/" + f), 0755);
    lab::write_file(path("clone/.ci/packages"), packages);
    lab::write_file(path("clone/build/dev/bin/scenario"), stand_in("scenario", log), 0755);
    // Only the stand-ins and what the scripts run besides: no real apt-get
    // or cmake can be reached.
    lab::write_file(path("path/cmake"), stand_in("cmake", log), 0755);
    lab::write_file(path("path/ctest"), stand_in("ctest", log), 0755);
    for (const auto &tool : {"/bin/bash", "/usr/bin/env", "/usr/bin/dirname"})
      ASSERT_EQ(symlink(tool, path(std::string("path/") + strrchr(tool, '/')).c_str()), 0) << tool;
    lab::write_file(log, "", 0666);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  }

  void stand_ins(const lab_case &c) {
    std::string list;
    for (const auto &p : c.installed)
      list += p + "\n";
    lab::write_file(path("installed"), list);
    // As dpkg-query -W --showformat='${Package}=${db:Status-Status} ' NAME...:
    // the installed ones, and an error for each of the rest.
    const std::string dpkg_query =
        "mapfile -t installed < " + path("installed") +
        "\n"
        "missing=0\n"
        "for a; do\n"
        "  [[ $a == -* ]] && continue\n"
        "  for p in \"${installed[@]}\"; do\n"
        "    [ \"$p\" = \"$a\" ] || [ \"$p\" = '*' ] && { printf '%s=installed ' \"$a\"; continue 2; }\n"
        "  done\n"
        "  echo \"dpkg-query: no packages found matching $a\" >&2; missing=1\n"
        "done\n"
        "exit $missing\n";
    for (const auto &p : c.on_path) {
      std::string then = p == "dpkg-query" ? dpkg_query : p == "sudo" ? "echo [sudo]\nexec \"$@\"\n" : "";
      lab::write_file(path("path/" + p), stand_in(p, log, then), 0755);
    }
    if (c.configured)
      lab::write_file(path("clone/build/dev/CMakeCache.txt"), "");
    lab::write_file(path("path/nproc"), std::string("#!/bin/bash\necho ") + c.processors + "\n", 0755);
  }

  std::string log;
};

// The packages of an "apt-get install" line, without its options.
std::vector<std::string> packages_of(const std::string &line) {
  std::vector<std::string> v;
  auto at = line.find(" install ");
  if (line.rfind("apt-get ", 0) != 0 || at == std::string::npos)
    return v;
  std::stringstream words(line.substr(at + 9));
  for (std::string w; words >> w;)
    if (w[0] != '-')
      v.push_back(w);
  return v;
}

TEST_P(lab_script, decides_what_to_install_and_runs) {
  const lab_case &c = GetParam();
  if (c.root && geteuid() != 0)
    GTEST_SKIP() << "the root case needs the tests to run as root";
  stand_ins(c);
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + path("path")};
  argv.insert(argv.end(), c.argv.begin(), c.argv.end());
  auto r = lab::run({.argv = argv, .stdout_to = lab::out::pipe, .cwd = "clone", .uid = c.root ? 0 : lab::user()}, 30s);
  std::string out = r.out + r.err;
  ASSERT_EQ(r.st, status::exit_code(c.exit_code)) << out;

  auto calls = lab::lines(lab::read_file(log));
  std::vector<std::string> asked, built;
  for (size_t i = 0; i < calls.size(); i++) {
    const std::string &l = calls[i];
    if (l.rfind("cmake ", 0) == 0 || l.rfind("ctest ", 0) == 0 || l.rfind("scenario", 0) == 0)
      built.push_back(l);
    if (packages_of(l).empty())
      continue;
    EXPECT_TRUE(asked.empty()) << "a second apt-get install: " << l;
    asked = packages_of(l);
    // Through sudo, which ran the very same command, unless root.
    bool sudo =
        i > 0 && calls[i - 1].rfind("sudo ", 0) == 0 && calls[i - 1].size() >= l.size() && calls[i - 1].ends_with(l);
    EXPECT_EQ(sudo, !c.root) << "the call before " << l << ": " << (i ? calls[i - 1] : "none");
  }
  EXPECT_EQ(asked, c.asked) << "apt-get install's packages; the calls:\n" << lab::read_file(log);
  EXPECT_EQ(built, c.built);
  if (c.root || c.asked.empty()) {
    for (const auto &l : calls)
      EXPECT_NE(l.rfind("sudo", 0), 0u) << l;
  }

  if (c.said.empty() && c.exit_code == 0) {
    EXPECT_EQ(out, "") << "nothing to install: quiet";
  }
  std::string before = out.substr(0, out.find("[sudo]"));
  for (const auto &s : c.said)
    EXPECT_NE(before.find(s), std::string::npos) << "\"" << s << "\" in what it said first:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(each, lab_script, ::testing::ValuesIn(cases), [](const auto &i) { return i.param.name; });

} // namespace
