// scenario: runs the lab's scenarios one after another, as a person would run
// them from several terminals, and shows on one timeline what each process
// printed, how it ended, and what the kernel objects under key 75 held.
//
// This file: the options, the isolation, and the run of each scenario in
// turn. The rest, in the order the data flows: tracer_source.h and
// sampler.h (where the events come from: the runner's own tracer, or where
// it cannot trace the sampler), event.h (the events), model.h (what they
// make known: apply), scenarios.cc (the scripts and their verdicts), and the
// views: timeline.h (the log and the lanes), page.h (--html), event_json.h
// (--json), step.h (--step). run.h is one scenario's run, loop.h its loop.

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_json.h"
#include "loop.h"
#include "objects.h"
#include "page.h"
#include "run.h"
#include "sandbox/ns.h"
#include "sandbox/status.h"
#include "scenarios.h"
#include "script_run.h"
#include "text.h"
#include "tracer_source.h"

// The signal that asked the runner to stop: the runner then ends what it
// started and leaves.
static volatile sig_atomic_t stop_signal;

static void on_signal(int sig) { stop_signal = sig; }

static void usage(FILE *to) {
  (void)fprintf(to, "usage: scenario [--list] [--trace | --sampled] [--raw] [--plain | --lanes] [--shared-ipc]\n"
                    "                [--html FILE] [--json FILE] [--step] [NAME | FILE.scn]... [--run CMD]...\n");
}

static void list_names(FILE *to) {
  for (const auto &sc : scenarios())
    (void)fprintf(to, "  %-9s %s\n", sc.name, sc.what);
}

static void help() {
  usage(stdout);
  printf("Runs each scenario of the lab (all of them, or the NAMEs) and shows what every process\n"
         "printed and what the kernel objects under key 75 held, on one timeline.\n"
         "  --list        the scenarios, one line each\n"
         "  --trace       add the processes' system calls: IPC, signals, processes, terminal\n"
         "  --sampled     no tracer: look at /proc and the objects every millisecond, as\n"
         "                where tracing is impossible (what sampling alone can tell)\n"
         "  --raw         the programs' KOI8-R bytes as they are, not as UTF-8\n"
         "  --plain       a labelled log, even on a wide terminal\n"
         "  --lanes       a column per process, even where stdout is no terminal\n"
         "  --shared-ipc  the machine's IPC namespace (ipcs elsewhere sees the objects);\n"
         "                refused while key 75 is in use\n"
         "  FILE.scn      a scenario file of your own programs: its steps, in its directory\n"
         "  --run CMD     run CMD (words, no shell) in a terminal of its own; each --run in\n"
         "                its own terminal, started in order, until all have ended\n"
         "  --html FILE   also draw each scenario as a sequence diagram on one HTML page, FILE\n"
         "  --json FILE   also write every event to FILE, one JSON object a line\n"
         "  --step        classroom mode: stop before each step a person takes by hand, say\n"
         "                what to look at, and go on with Enter (q ends the scenario)\n"
         "Scenarios:\n");
  list_names(stdout);
}

static int number(const char *s) { return static_cast<int>(strtol(s, nullptr, 10)); }

// A private IPC namespace, so the fixed key collides with nothing of the
// machine's and whatever is left dies with the runner. Without one, the
// machine's namespace, but only while key 75 is free. Says which it is.
static std::string isolate(bool shared, settings &config) {
  std::string why = "--shared-ipc";
  if (!shared) {
    sandbox::isolation made = sandbox::make_ipc_private();
    config.private_ipc = made.ok();
    // A second terminal enters the namespace through the runner's pid.
    if (made.how == sandbox::isolation::ipc)
      config.enter_ipc = format("nsenter -t %d -i ", getpid());
    if (made.how == sandbox::isolation::user_namespace)
      config.enter_ipc = format("nsenter -t %d -U -i --preserve-credentials ", getpid());
    if (made.how == sandbox::isolation::ipc)
      return geteuid() == 0 ? "a private IPC namespace; running as root, so the programs run as root too, "
                              "and root passes every permission check"
                            : "a private IPC namespace";
    if (made.how == sandbox::isolation::user_namespace)
      return format("a private IPC namespace, in a user namespace that maps uid %u to itself", getuid());
    why = "no private IPC namespace here: " + made.why();
  }
  auto taken = objects_under_key();
  if (!taken.empty()) {
    (void)fprintf(stderr, "scenario: %s, and key 75 is in use by:\n", why.c_str());
    for (const auto &t : taken)
      (void)fprintf(stderr, "  %s\n", t.c_str());
    (void)fprintf(stderr, "scenario: refusing to disturb it; end the program that owns it, or remove it\n");
    exit(1);
  }
  return "the machine's own IPC namespace (" + why + "); key 75 is free";
}

int main(int argc, char *argv[]) {
  // 1. What to run, and how to show it.
  (void)setlocale(LC_ALL, "");
  bool list = false, raw = false, plain = false, lanes = false, trace = false, sampled = false, shared = false,
       step = false;
  std::string html, json;
  std::vector<const scenario *> chosen;
  std::vector<std::string> unknown, commands;
  // A scenario file, or --run's commands: read whole before anything runs.
  std::vector<std::unique_ptr<file_scenario>> files;
  std::map<const scenario *, const file_scenario *> file_of;
  for (int a = 1; a < argc; a++) {
    std::string arg = argv[a];
    if (arg == "--list")
      list = true;
    else if (arg == "--raw")
      raw = true;
    else if (arg == "--plain")
      plain = true;
    else if (arg == "--lanes")
      lanes = true;
    else if (arg == "--trace")
      trace = true;
    else if (arg == "--sampled")
      sampled = true;
    else if (arg == "--shared-ipc")
      shared = true;
    else if (arg == "--step")
      step = true;
    else if (arg == "--html" && a + 1 < argc)
      html = argv[++a];
    else if (starts_with(arg, "--html="))
      html = arg.substr(7);
    else if (arg == "--json" && a + 1 < argc)
      json = argv[++a];
    else if (starts_with(arg, "--json="))
      json = arg.substr(7);
    else if (arg == "--run" && a + 1 < argc)
      commands.emplace_back(argv[++a]);
    else if (starts_with(arg, "--run="))
      commands.push_back(arg.substr(6));
    else if (arg == "-h" || arg == "--help") {
      help();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      (void)fprintf(stderr, "scenario: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else {
      auto sc = std::find_if(scenarios().begin(), scenarios().end(), [&](const scenario &s) { return arg == s.name; });
      struct stat st {};
      if (sc != scenarios().end()) {
        chosen.push_back(&*sc);
      } else if (stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto got = load_file(arg);
        if (auto *why = std::get_if<std::string>(&got)) {
          (void)fprintf(stderr, "scenario: %s\n", why->c_str());
          return 2;
        }
        files.push_back(std::move(std::get<std::unique_ptr<file_scenario>>(got)));
        chosen.push_back(&files.back()->sc);
        file_of[chosen.back()] = files.back().get();
      } else {
        unknown.push_back(arg);
      }
    }
  }
  if (!unknown.empty()) {
    for (const auto &u : unknown)
      (void)fprintf(stderr, "scenario: no scenario named \"%s\"\n", u.c_str());
    (void)fprintf(stderr, "the scenarios are:\n");
    list_names(stderr);
    return 2;
  }
  if (list) {
    list_names(stdout);
    return 0;
  }
  if (!commands.empty()) {
    auto got = load_commands(commands);
    if (auto *why = std::get_if<std::string>(&got)) {
      (void)fprintf(stderr, "scenario: %s\n", why->c_str());
      return 2;
    }
    files.push_back(std::move(std::get<std::unique_ptr<file_scenario>>(got)));
    chosen.push_back(&files.back()->sc);
    file_of[chosen.back()] = files.back().get();
  }
  if (chosen.empty())
    for (const auto &sc : scenarios())
      chosen.push_back(&sc);
  if (step && !isatty(0)) {
    (void)fprintf(stderr, "scenario: --step stops before each step and waits for Enter: it needs a terminal on "
                          "standard input, and this one is no terminal\n");
    return 2;
  }
  // The page's file is opened now, so that a name it cannot have fails at once.
  FILE *page = nullptr;
  if (!html.empty() && !(page = fopen(html.c_str(), "w"))) {
    (void)fprintf(stderr, "scenario: --html: cannot write %s: %s\n", html.c_str(), strerror(errno));
    return 1;
  }
  FILE *events = nullptr;
  if (!json.empty() && !(events = fopen(json.c_str(), "w"))) {
    (void)fprintf(stderr, "scenario: --json: cannot write %s: %s\n", json.c_str(), strerror(errno));
    return 1;
  }
  bool events_written = true;
  settings config;
  config.stop_signal = &stop_signal;
  config.step = step;
  std::vector<drawn_scenario> drawn;
  size_t quit = 0;
  config.finished = [&](const scenario &sc, const scenario_run &run) {
    quit += run.quit;
    if (events)
      events_written = write_json_lines(events, sc.name, run.events) && events_written;
    if (!page)
      return;
    drawn.push_back(
        {sc.name, sc.what, {sc.by_hand.begin(), sc.by_hand.end()}, run.events, run.failures.empty(), !stopped(run)});
  };
  config.how.decode_koi8 = !raw && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  struct winsize ws {};
  bool terminal = isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
  if (terminal)
    config.how.width = ws.ws_col;
  else if (const char *c = getenv("COLUMNS"); c && number(c) > 0)
    config.how.width = number(c);
  else
    config.how.width = 120;
  config.how.lanes = lanes || (!plain && terminal && config.how.width >= 100);
  // The log goes out line by line, also into a pipe or a file.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);

  // 2. The programs lie beside the runner.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    (void)fprintf(stderr, "scenario: cannot find its own directory: %s\n", strerror(errno));
    return 1;
  }
  self[n] = '\0';
  config.bindir = std::string(self).substr(0, std::string(self).rfind('/'));

  // 3. Ctrl-C and its like stop the run; the runner then ends what it started.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
    sigaction(sig, &sa, nullptr);
  // Orphans of the launchers become the runner's children, so it sees them end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // 4. Isolation, then the tracer, which must work inside it.
  if (trace && sampled) {
    (void)fprintf(stderr, "scenario: --trace needs the tracer, which --sampled leaves out\n");
    usage(stderr);
    return 2;
  }
  std::string where = isolate(shared, config);
  // A person's own programs may do anything to the objects they find: the
  // machine's namespace only where they asked for it.
  if (!files.empty() && !config.private_ipc && !shared) {
    (void)fprintf(stderr, "scenario: %s; a scenario file's commands run there only with --shared-ipc given\n",
                  where.c_str());
    return 1;
  }
  // As root, said once: the namespace's line may have said it already.
  if (!files.empty() && where.find("root") == std::string::npos)
    printf("scenario: the commands of a file run as %s, each in a terminal of its own\n",
           geteuid() == 0 ? "root, as the runner does" : format("uid %u, as the runner does", getuid()).c_str());
  if (files.size() == chosen.size())
    printf("scenario: %s\n", where.c_str());
  else
    printf("scenario: %s; the programs from %s, run in a temporary directory of links\n", where.c_str(),
           config.bindir.c_str());
  std::string why = sampled ? "--sampled" : why_untraced();
  config.traced = why.empty();
  config.show_calls = trace && config.traced;
  if (!config.traced)
    printf("scenario: the runner cannot trace here (%s), so it samples: it looks at /proc and the objects every\n"
           "  millisecond, and misses what comes and goes between two looks; it cannot tell who wrote a line on\n"
           "  a terminal that several processes share (such a line is the terminal's), nor the order of lines\n"
           "  read from two terminals at once (said where it happens)%s\n",
           why.c_str(), trace ? "; --trace shows no system calls" : "");

  // 5. Each scenario in turn.
  double t = monotonic_seconds();
  std::vector<std::string> failed;
  size_t ran = 0;
  for (const scenario *sc : chosen) {
    if (stop_signal)
      break;
    ran++;
    bool ok = file_of.count(sc) ? run_file(*file_of[sc], config) : run_scenario(*sc, config);
    if (!ok && !stop_signal)
      failed.push_back(sc->name);
  }
  if (page) {
    std::string how =
        config.traced
            ? "The runner traced every process: each line is its writer's, each object is read as a call changes "
              "it, with the call and its process, and each time is when the runner recorded it."
            : "The runner could not trace here and sampled: each time is when it saw the thing, reading each "
              "terminal as the bytes came and looking at /proc and the objects about every millisecond, so a "
              "change quicker than a look can be missing, a line on a terminal that several processes share is "
              "the terminal's, and an arrow stands only for what it saw.";
    if (config.show_calls)
      how += " The system calls (--trace) are marks in their process's column.";
    std::string text = html_page(drawn, how);
    bool written = fwrite(text.data(), 1, text.size(), page) == text.size();
    if (fclose(page) != 0 || !written) {
      (void)fprintf(stderr, "scenario: --html: cannot write %s: %s\n", html.c_str(), strerror(errno));
      return 1;
    }
    printf("\nscenario: %zu scenario%s drawn in %s\n", drawn.size(), drawn.size() == 1 ? "" : "s", html.c_str());
  }
  if (events && (fclose(events) != 0 || !events_written)) {
    (void)fprintf(stderr, "scenario: --json: cannot write %s: %s\n", json.c_str(), strerror(errno));
    return 1;
  }
  if (stop_signal) {
    printf("\nscenario: stopped by %s; nothing is left behind\n", sandbox::signal_name(stop_signal).c_str());
    return 128 + stop_signal;
  }
  std::string names;
  for (const auto &f : failed)
    names += " " + f;
  if (failed.empty() && quit)
    printf("\n== %zu scenario%s, %zu ended early by q, the others as expected (%.1f s)\n", ran, ran == 1 ? "" : "s",
           quit, monotonic_seconds() - t);
  else if (failed.empty())
    printf("\n== %zu scenario%s, all as expected (%.1f s)\n", ran, ran == 1 ? "" : "s", monotonic_seconds() - t);
  else
    printf("\n== %zu of %zu scenario%s NOT as expected:%s\n", failed.size(), ran, ran == 1 ? "" : "s", names.c_str());
  return failed.empty() ? 0 : 1;
}
