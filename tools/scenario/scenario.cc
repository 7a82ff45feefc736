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
#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_json.h"
#include "keeper.h"
#include "loop.h"
#include "objects.h"
#include "output_file.h"
#include "page.h"
#include "run.h"
#include "sandbox/ns.h"
#include "sandbox/status.h"
#include "sandbox/turn.h"
#include "scenarios.h"
#include "script_run.h"
#include "step.h"
#include "text.h"
#include "tracer_source.h"
#include "workdir.h"

// The signal that asked the runner to stop: the runner then ends what it
// started and leaves.
static volatile sig_atomic_t stop_signal;

// The signals that a fault of the runner's own raises.
static bool fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS;
}

static void on_signal(int sig, siginfo_t *info, void *);

static void catch_signal(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  // A fault the kernel raises cannot be gone on from: its handler is reset
  // as it runs, the fault comes again and ends the runner, and the keeper
  // ends what the runner started.
  sa.sa_flags = SA_SIGINFO | (fault_signal(sig) ? SA_RESETHAND : 0);
  sigaction(sig, &sa, nullptr);
}

static void on_signal(int sig, siginfo_t *info, void *) {
  if (fault_signal(sig) && info->si_code > 0)
    return;
  stop_signal = sig;
  if (fault_signal(sig))
    catch_signal(sig); // sent with kill: caught again
}

// Every signal whose default action ends the process, but SIGKILL, stops
// the run as Ctrl-C does: the runner then ends what it started and leaves,
// with 128+N.
static void catch_ending_signals() {
  for (int sig = 1; sig <= SIGRTMAX; sig++) {
    bool keeps_running = sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD || sig == SIGCONT || sig == SIGURG ||
                         sig == SIGWINCH || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
    // The C library keeps the numbers from 32 to below SIGRTMIN for itself.
    if (!keeps_running && (sig < 32 || sig >= SIGRTMIN))
      catch_signal(sig);
  }
}

static void usage(FILE *to) {
  (void)fprintf(to, "usage: scenario [--list] [--trace | --sampled] [--raw] [--plain | --lanes] [--shared-ipc]\n"
                    "                [--html FILE] [--json FILE] [--step] [--order ORDER] [NAME | FILE.scn]...\n"
                    "                [--run CMD]...\n");
}

static void list_names(FILE *to) {
  for (const auto &sc : scenarios()) {
    (void)fprintf(to, "  %-9s %s\n", sc.name, sc.what);
    for (const auto &[order, what] : sc.orders)
      (void)fprintf(to, "            --order %s: %s\n", order, what);
  }
}

static void help() {
  usage(stdout);
  printf("Runs each scenario of the lab (all of them, or the NAMEs) and shows what every process\n"
         "printed and what the kernel objects under key 75 held, on one timeline.\n"
         "  --list        the scenarios, one line each\n"
         "  --trace       add the processes' system calls: IPC, signals, processes, terminal\n"
         "  --sampled     no tracer: look at /proc and the objects (every ms while anything runs), as\n"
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
         "  --order ORDER one outcome of those the kernel allows, on purpose: the runner holds\n"
         "                one process until the other has gone on (the orders: under Scenarios)\n"
         "Scenarios:\n");
  list_names(stdout);
}

// The options: a row each in getopt_long's table, with what a value is
// called where the option takes one. A new option is a row here and a case
// in main.
enum option_code {
  opt_list = 256,
  opt_trace,
  opt_sampled,
  opt_raw,
  opt_plain,
  opt_lanes,
  opt_shared_ipc,
  opt_html,
  opt_json,
  opt_step,
  opt_order,
  opt_run
};

struct option_row {
  struct option o;
  const char *value; // what its value is, for "--html needs a file name"
};

static const option_row option_table[] = {
    {{"list", no_argument, nullptr, opt_list}, nullptr},
    {{"trace", no_argument, nullptr, opt_trace}, nullptr},
    {{"sampled", no_argument, nullptr, opt_sampled}, nullptr},
    {{"raw", no_argument, nullptr, opt_raw}, nullptr},
    {{"plain", no_argument, nullptr, opt_plain}, nullptr},
    {{"lanes", no_argument, nullptr, opt_lanes}, nullptr},
    {{"shared-ipc", no_argument, nullptr, opt_shared_ipc}, nullptr},
    {{"html", required_argument, nullptr, opt_html}, "a file name"},
    {{"json", required_argument, nullptr, opt_json}, "a file name"},
    {{"step", no_argument, nullptr, opt_step}, nullptr},
    {{"order", required_argument, nullptr, opt_order}, "an order's name"},
    {{"run", required_argument, nullptr, opt_run}, "a command"},
    {{"help", no_argument, nullptr, 'h'}, nullptr},
};

// The next option, as getopt_long gives it, or -1 after the last; '?' after
// saying on stderr what is wrong with it (unknown, a value missing or empty,
// or one given to an option that takes none).
static int next_option(int argc, char *argv[]) {
  static std::vector<struct option> longs;
  if (longs.empty()) {
    for (const auto &row : option_table)
      longs.push_back(row.o);
    longs.push_back({nullptr, 0, nullptr, 0});
  }
  opterr = 0; // the messages are the runner's own
  int at = optind;
  int o = getopt_long(argc, argv, ":h", longs.data(), nullptr);
  const char *given = at < argc ? argv[at] : "";
  const option_row *row = nullptr;
  for (const auto &r : option_table)
    if (r.o.val == (o == ':' || o == '?' ? optopt : o))
      row = &r;
  if (o == ':' || (row && row->value && optarg && !*optarg)) {
    (void)fprintf(stderr, "scenario: --%s needs %s\n", row ? row->o.name : "?",
                  row && row->value ? row->value : "a value");
    return '?';
  }
  if (o == '?' && row && optopt != 0) {
    (void)fprintf(stderr, "scenario: --%s takes no value (%s)\n", row->o.name, given);
    return '?';
  }
  if (o == '?') {
    std::string arg = given;
    (void)fprintf(stderr, "scenario: unknown option %s\n", arg.substr(0, arg.find('=')).c_str());
    return '?';
  }
  return o;
}

// The widest the lanes are drawn, whatever a terminal or COLUMNS says: a
// row is padded to its lane, and a width of billions would write gigabytes.
constexpr long widest = 1000;

// The width of the output: the terminal's own (TIOCGWINSZ), else COLUMNS
// where it is a plain number, else 120; at most `widest`.
static int output_width(bool &terminal) {
  struct winsize ws {};
  terminal = isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
  if (terminal)
    return static_cast<int>(std::min<long>(ws.ws_col, widest));
  const char *c = getenv("COLUMNS");
  char *end = nullptr;
  errno = 0;
  long n = c && *c >= '0' && *c <= '9' ? strtol(c, &end, 10) : 0;
  if (n <= 0 || *end != '\0')
    return 120;
  return static_cast<int>(errno == ERANGE ? widest : std::min(n, widest));
}

// --order names an order of a scenario, one of those chosen (alone, when
// none is named); says what is wrong where it does not.
static bool order_fits(const std::string &order, std::vector<const scenario *> &chosen) {
  if (order.empty())
    return true;
  const scenario *with = scenario_with_order(order);
  if (!with) {
    (void)fprintf(stderr, "scenario: no order named \"%s\"; the orders are:\n", order.c_str());
    for (const auto &sc : scenarios())
      for (const auto &o : sc.orders)
        (void)fprintf(stderr, "  %s %s\n", sc.name, o.first);
    return false;
  }
  if (chosen.empty())
    chosen.push_back(with);
  if (std::find(chosen.begin(), chosen.end(), with) != chosen.end())
    return true;
  (void)fprintf(stderr, "scenario: --order %s is an order of %s, which is not among the names given\n", order.c_str(),
                with->name);
  return false;
}

// Whether the programs' KOI8-R lines are shown as UTF-8: always, but with
// --raw or where the locale is KOI8-R itself (its terminal shows the bytes).
// A locale that is neither is said once, with how to read the lines.
static bool decode_koi8(bool raw) {
  std::string codeset = nl_langinfo(CODESET);
  if (raw || codeset == "KOI8-R")
    return false;
  if (codeset != "UTF-8")
    printf("scenario: this locale is not UTF-8 (its codeset is %s, LANG %s): the Russian lines below are\n"
           "  shown in UTF-8 all the same, as a UTF-8 terminal reads them; in a shell of your own, set LANG=C.UTF-8\n"
           "  and run a program under luit (x11-utils), which converts its KOI8-R as it comes:\n"
           "    luit -encoding KOI8-R -- ./gate1\n",
           codeset.c_str(), getenv("LANG") ? getenv("LANG") : "unset");
  return true;
}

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
  // Every run and test on key 75 in this namespace takes its turn; one that
  // started this run shares its own.
  static sandbox::turn turn = sandbox::take_turn(std::nullopt, [](pid_t holder) {
    printf("scenario: waiting for the turn on key 75, which pid %d (another run or a test) has\n", holder);
  });
  why += turn.ok() ? "; it takes turns on key 75 with other runs and tests here, so it may wait for them"
                   : "; no turn on key 75 (" + turn.why() + ")";
  auto taken = objects_under_key();
  if (!taken.empty()) {
    (void)fprintf(stderr, "scenario: %s, and key 75 is in use by:\n", why.c_str());
    for (const auto &t : taken)
      (void)fprintf(stderr, "  %s\n", t.c_str());
    (void)fprintf(stderr, "scenario: refusing to disturb it\n");
    exit(1);
  }
  return "the machine's own IPC namespace (" + why + "); key 75 is free";
}

// A standard descriptor that came closed is /dev/null from now on: else
// the first descriptor the runner opens (a pipe to a child) would take its
// number, and what goes to standard output or error would go into it.
static void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
      _exit(127);
}

int main(int argc, char *argv[]) {
  open_standard_descriptors();
  // 1. What to run, and how to show it.
  (void)setlocale(LC_ALL, "");
  bool list = false, raw = false, plain = false, lanes = false, trace = false, sampled = false, shared = false,
       step = false;
  std::string html, json, order;
  std::vector<const scenario *> chosen;
  std::vector<std::string> unknown, commands;
  // A scenario file, or --run's commands: read whole before anything runs.
  std::vector<std::unique_ptr<file_scenario>> files;
  std::map<const scenario *, const file_scenario *> file_of;
  // A file read whole, or --run's commands, taken among the chosen; false
  // (said on standard error) when the reader refused it.
  auto take = [&](std::variant<std::unique_ptr<file_scenario>, std::string> got) {
    if (auto *why = std::get_if<std::string>(&got)) {
      (void)fprintf(stderr, "scenario: %s\n", why->c_str());
      return false;
    }
    files.push_back(std::move(std::get<std::unique_ptr<file_scenario>>(got)));
    chosen.push_back(&files.back()->sc);
    file_of[chosen.back()] = files.back().get();
    return true;
  };
  for (int o; (o = next_option(argc, argv)) != -1;) {
    switch (o) {
    case opt_list:
      list = true;
      break;
    case opt_raw:
      raw = true;
      break;
    case opt_plain:
      plain = true;
      break;
    case opt_lanes:
      lanes = true;
      break;
    case opt_trace:
      trace = true;
      break;
    case opt_sampled:
      sampled = true;
      break;
    case opt_shared_ipc:
      shared = true;
      break;
    case opt_step:
      step = true;
      break;
    case opt_html:
      html = optarg;
      break;
    case opt_json:
      json = optarg;
      break;
    case opt_order:
      order = optarg;
      break;
    case opt_run:
      commands.emplace_back(optarg);
      break;
    case 'h':
      help();
      return 0;
    default:
      usage(stderr);
      return 2;
    }
  }
  for (int a = optind; a < argc; a++) {
    std::string arg = argv[a];
    auto sc = std::find_if(scenarios().begin(), scenarios().end(), [&](const scenario &s) { return arg == s.name; });
    struct stat st {};
    if (sc != scenarios().end()) {
      if (std::find(chosen.begin(), chosen.end(), &*sc) == chosen.end()) // a name given twice runs once
        chosen.push_back(&*sc);
    } else if (stat(arg.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Any argument that names a file, not a scenario, is a scenario file.
      if (!take(load_file(arg)))
        return 2;
    } else {
      unknown.push_back(arg);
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
  if (!order_fits(order, chosen))
    return 2;
  if (!commands.empty() && !take(load_commands(commands)))
    return 2;
  if (chosen.empty())
    for (const auto &sc : scenarios())
      chosen.push_back(&sc);
  if (step && !isatty(0)) {
    (void)fprintf(stderr, "scenario: --step stops before each step and waits for Enter: it needs a terminal on "
                          "standard input, and this one is no terminal\n");
    return 2;
  }
  // A page it cannot put in place fails at once; the page is written only
  // at the end, whole, and the file of that name is untouched until then.
  std::string why_not;
  bool page = !html.empty();
  if (page && !can_replace(html, why_not)) {
    (void)fprintf(stderr, "scenario: --html: cannot write %s: %s\n", html.c_str(), why_not.c_str());
    return 1;
  }
  bool log = !json.empty();
  if (log && !can_replace(json, why_not)) {
    (void)fprintf(stderr, "scenario: --json: cannot write %s: %s\n", json.c_str(), why_not.c_str());
    return 1;
  }
  std::string events; // the lines of --json, put in place whole at the end, as the page is
  settings config;
  config.stop_signal = &stop_signal;
  config.step = step;
  config.at_end = stop_at_end;
  config.order = order;
  std::vector<drawn_scenario> drawn;
  size_t quit = 0;
  config.finished = [&](const scenario &sc, const scenario_run &run) {
    quit += run.quit;
    if (log)
      for (const event &e : run.events)
        events += json_line(sc.name, e) + "\n";
    if (!page)
      return;
    std::vector<event> events;
    std::copy_if(run.events.begin(), run.events.end(), std::back_inserter(events), shown);
    drawn.push_back(
        {sc.name, sc.what, {sc.by_hand.begin(), sc.by_hand.end()}, events, run.failures.empty(), !stopped(run)});
  };
  config.how.decode_koi8 = decode_koi8(raw);
  bool terminal = false;
  config.how.width = output_width(terminal);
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
  catch_ending_signals();
  // Orphans of the launchers become the runner's children, so it sees them end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  // What SIGKILL left of an earlier run's working directory goes now,
  // before a user namespace would show every other user's files as owned
  // by the overflow uid, which may be this user's own.
  for (const std::string &dir : remove_left_directories())
    printf("scenario: removed %s, the working directory of a run that was killed\n", dir.c_str());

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
  if (!order.empty() && !config.traced) {
    (void)fprintf(stderr, "scenario: --order holds a process at a call, which needs the tracer (%s)\n", why.c_str());
    return 2;
  }
  config.show_calls = trace && config.traced;
  if (!config.traced)
    printf("scenario: the runner cannot trace here (%s), so it samples: it looks at /proc and the objects every\n"
           "  millisecond, and misses what comes and goes between two looks; it cannot tell who wrote a line on\n"
           "  a terminal that several processes share (such a line is the terminal's), nor the order of lines\n"
           "  read from two terminals at once (said where it happens)%s\n",
           why.c_str(), trace ? "; --trace shows no system calls" : "");

  // 5. Each scenario in turn; whatever ends the runner, the keeper ends
  // what it started.
  if (start_keeper(!config.private_ipc))
    (void)atexit(keeper_done);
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
              "terminal as the bytes came and looking at /proc and the objects every millisecond while anything ran, "
              "so a change quicker than a look can be missing, a line on a terminal that several processes share is "
              "the terminal's, and an arrow stands only for what it saw.";
    if (config.show_calls)
      how += " The system calls (--trace) are marks in their process's column.";
    if (!replace_file(html, html_page(drawn, how), why_not)) {
      (void)fprintf(stderr, "scenario: --html: cannot write %s: %s\n", html.c_str(), why_not.c_str());
      return 1;
    }
    // Where a person opens it: the whole path, and its address for a browser.
    char *whole = realpath(html.c_str(), nullptr);
    std::string where = whole ? whole : html;
    free(whole);
    printf("\nscenario: %zu scenario%s drawn in %s; open file://%s in a browser\n", drawn.size(),
           drawn.size() == 1 ? "" : "s", where.c_str(), where.c_str());
  }
  if (log && !replace_file(json, events, why_not)) {
    (void)fprintf(stderr, "scenario: --json: cannot write %s: %s\n", json.c_str(), why_not.c_str());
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
