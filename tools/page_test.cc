// The runner's two views for a class: the page of --html, loaded from disk
// by a real browser with the network off and read back as the browser built
// it, and the stops of --step, driven from a terminal as a teacher drives
// them.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <dirent.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "browser.h"
#include "harness.h"
#include "scenario_fixture.h"

namespace {

using lab::status;
using namespace std::chrono_literals;

// The runner and the programs in .bin/, its working directories in tmp/.
struct runner : scenario_tests::scenario {
  // Nothing outlives the runner: none of the processes it named, no child
  // of the test (where an orphan it left would go), no working directory.
  void expect_nothing_left(const std::string &log) {
    std::regex re(R"(\(pid ([0-9]+)[:)])");
    int named = 0;
    for (std::sregex_iterator m(log.begin(), log.end(), re), end; m != end; ++m, named++)
      EXPECT_FALSE(lab::alive(std::stoi((*m)[1].str()))) << "pid " << (*m)[1].str() << " outlived the runner";
    EXPECT_LT(0, named) << log;
    EXPECT_EQ(lab::children(getpid()).size(), 0u) << log;
    DIR *d = opendir(path("tmp").c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d));)
      EXPECT_TRUE(std::string(".") == e->d_name || std::string("..") == e->d_name) << "left in TMPDIR: " << e->d_name;
    closedir(d);
  }
};

// --- the page in a browser ---

std::string unescape(std::string s) {
  static const std::pair<const char *, const char *> entities[] = {
      {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"}, {"&amp;", "&"}};
  for (const auto &[from, to] : entities)
    for (size_t at; (at = s.find(from)) != std::string::npos;)
      s.replace(at, strlen(from), to);
  return s;
}

// One <g> of a diagram, as the browser serialised it.
struct element {
  std::map<std::string, std::string> attr;
  std::string label; // the text of an arrow's label
  std::string of(const char *name) const {
    auto it = attr.find(name);
    return it == attr.end() ? "" : it->second;
  }
  bool is(const char *cls) const {
    std::string c = " " + of("class") + " ";
    return c.find(std::string(" ") + cls + " ") != std::string::npos;
  }
};

struct drawn {
  std::vector<element> parts;
  std::string as_expected;
};

// The scenarios of the page, by name, each with its headings, arrows,
// notes, values, marks and gaps.
std::map<std::string, drawn> read_page(const std::string &dom) {
  std::map<std::string, drawn> page;
  const std::string open = "<section class=\"scenario\"";
  for (size_t at = dom.find(open); at != std::string::npos;) {
    size_t next = dom.find(open, at + 1);
    std::string sec = dom.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    std::regex_search(sec, m, std::regex(R"(data-scenario="([^"]*)\" data-as-expected="([^"]*)\")"));
    drawn &d = page[m[1].str()];
    d.as_expected = m[2].str();
    for (size_t g = sec.find("<g "); g != std::string::npos; g = sec.find("<g ", g + 1)) {
      size_t end = sec.find('>', g);
      std::string tag = sec.substr(g, end - g);
      element e;
      static const std::regex attr(R"(([a-z-]+)="([^"]*)\")");
      for (std::sregex_iterator a(tag.begin(), tag.end(), attr), stop; a != stop; ++a)
        e.attr[(*a)[1].str()] = unescape((*a)[2].str());
      size_t label = sec.find("class=\"label\"", end);
      size_t close = sec.find("</g>", end);
      if (e.is("arrow") && label < close) {
        size_t from = sec.find('>', label) + 1;
        e.label = unescape(sec.substr(from, sec.find("</text>", from) - from));
      }
      d.parts.push_back(e);
    }
    at = next;
  }
  return page;
}

// What a source can see: the runner's tracer sees every event; where it
// cannot trace, its sampler's looks miss what is quicker than a millisecond,
// and a line on a shared terminal is the terminal's.
enum seen { always, traced, sampled };

struct arrow_want {
  const char *kind, *from, *to;
  const char *label = ""; // a part of its words
  seen when = always;
};

struct text_want {
  const char *cls;    // note, state, mark, band
  const char *column; // its column's name ("" for a band)
  const char *text;   // a part of its text
  seen when = always;
};

struct page_case {
  const char *name;
  std::multiset<std::string> columns; // every heading but the runner's, as the tracer sees them
  std::vector<arrow_want> arrows;
  std::vector<text_want> texts;
  int gaps = 0; // quiet spans of 2 s or more, drawn as breaks
  // Sampled: columns a look can miss, each with the name it may show
  // instead (its parent's, seen before its exec), or "".
  std::map<std::string, std::string> unsure = {};
};

const page_case cases[] = {
    {"sem",
     {"gate1", "gate2", "sem"},
     {{"start", "runner", "gate1", "./gate1"},
      {"start", "runner", "gate2", "./gate2"},
      {"exit", "gate1", "runner", "exit 0"},
      {"exit", "gate2", "runner", "exit 0"},
      {"ipc", "gate1", "sem", "semop", traced},
      {"ipc", "gate2", "sem", "semop", traced},
      {"wake", "sem", "gate1", "semop returns", traced},
      {"ipc", "gate1", "sem", "semctl IPC_RMID", traced}},
     {{"note", "gate1", "sem:Начальные значения семафоров 1  1  1"},
      {"note", "gate1", "sem: Значения семафоров 2  3  4"},
      {"note", "gate2", "gate2: Значения семафоров 2  3  4"},
      {"state", "sem", "2 3 4"},
      {"state", "sem", "0 3 4", traced},
      {"state", "sem", "removed"},
      {"mark", "gate1", "blocks in semop()"}}},
    {"shm",
     {"seg2", "seg1", "shm"},
     {{"start", "runner", "seg2"},
      {"start", "runner", "seg1"},
      {"exit", "seg1", "runner", "exit 129"},
      {"ipc", "seg1", "shm", "shmget", traced},
      {"ipc", "seg2", "shm", "shmat", traced},
      {"signal", "seg2", "seg1", "SIGHUP", traced}},
     {{"note", "seg1", "seg1:shmid="},
      {"note", "seg1", "значение-10"},
      {"note", "seg2", "seg2: shmid="},
      {"mark", "seg2", "nice 19"},
      {"mark", "seg2", "kill(", traced},
      {"band", "", "seg2 polls for the segment"}},
     0,
     {{"shm", ""}}}, // seg1 makes it, seg2 finds it and seg1 removes it, often between two looks
    {"msg",
     {"qserver", "qclient#1", "qclient#2", "msg"},
     {{"start", "runner", "qclient#1"},
      {"signal", "runner", "qserver", "SIGTERM"},
      {"exit", "qserver", "runner", "exit 0"},
      {"wake", "msg", "qserver", "msgrcv returns", traced},
      {"ipc", "qserver", "msg", "msgctl IPC_RMID", traced}},
     {{"note", "qclient#1", "Клиент: Получил от процесса с pid"},
      {"note", "qclient#2", "Клиент: Получил от процесса с pid"},
      {"note", "qserver", "qserver: replied to"},
      {"state", "msg", "0 messages"},
      {"mark", "qserver", "blocks in msgrcv()"}}},
    {"fifo",
     {"fifomake", "fifowrite1", "fifowrite2", "reader", "fifo"},
     {{"start", "runner", "reader"},
      {"exit", "fifowrite1", "runner", "exit 0"},
      {"ipc", "fifomake", "fifo", "mknod", traced},
      {"wake", "fifo", "fifowrite1", "open returns", traced},
      {"wake", "fifo", "fifowrite2", "open returns", traced}},
     {{"state", "fifo", "prw"},
      {"mark", "fifowrite1", "blocks in open()"},
      {"mark", "fifowrite2", "blocks in open()"},
      {"note", "fifowrite2", ""},
      {"note", "reader", "end of file after 108 bytes"}}},
    {"forkcopy",
     {"forkcopy", "forkcopy", "source", "target"},
     {{"start", "runner", "forkcopy", "./forkcopy source target"}, {"fork", "forkcopy", "forkcopy"}},
     {{"state", "source", "20000 bytes"}, {"state", "target", "20000 bytes"}, {"band", "", "source: 20000 bytes"}}},
    {"runpair",
     {"runpair", "repeat1.out", "repeat2.out"},
     {{"fork", "runpair", "repeat1.out"},
      {"fork", "runpair", "repeat2.out"},
      {"exec", "repeat1.out", "repeat1.out", "exec repeat1.out", traced},
      {"exit", "repeat1.out", "runpair", "exit 0", traced},
      {"adopt", "runner", "repeat2.out"},
      {"signal", "runner", "repeat2.out", "SIGTERM"},
      {"exit", "repeat2.out", "runner", "killed by SIGTERM"}},
     {{"note", "repeat1.out", "hello", traced},
      {"note", "repeat2.out", "repeat2: world", traced},
      {"note", "runpair", "hello", sampled},
      {"note", "runpair", "repeat2: world", sampled}},
     1}, // 0 to 3 s: the runner ends repeat2.out as it sleeps after its 3-s line
    {"master",
     {"master", "server.out", "client.out", "msg"},
     // Sampled, a look may come only after master has ended: server.out is
     // then found as the orphan the runner adopts, its fork unseen.
     {{"fork", "master", "server.out", "", traced},
      {"fork", "master", "client.out", "", traced},
      {"exit", "client.out", "master", "exit 0", traced},
      {"signal", "runner", "server.out", "SIGTERM"}},
     {{"note", "client.out", "Клиент: Получил от процесса с pid", traced},
      {"note", "master", "Клиент: Получил от процесса с pid", sampled}},
     0,
     {{"client.out", "master"}}}, // it can end before a look, or before its exec
    {"sigself",
     {"sleep", "sigself"},
     {{"start", "runner", "sleep", "sleep 30"},
      {"start", "runner", "sigself", "./sigself"},
      {"exit", "sleep", "runner", "killed by SIGINT"},
      {"exit", "sigself", "runner", "exit 0"},
      {"signal", "sigself", "sleep", "SIGINT", traced},
      {"signal", "sigself", "sigself", "SIGINT", traced}},
     {{"mark", "sleep", "blocks in sleep()"}, {"mark", "sigself", "kill(0, SIGINT)", traced}}},
};

// Whether a PNG's pixels are all of one colour (or it cannot be read).
bool one_colour(const std::string &png, std::string &why) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    why = std::string("not a PNG: ") + image.message;
    return true;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // On failure the image is freed, as on success.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), /* row_stride */ 0, nullptr)) {
    why = std::string("its pixels do not decode: ") + image.message;
    return true;
  }
  std::set<uint32_t> colours;
  for (size_t at = 0; at + 3 < pixels.size() && colours.size() < 2; at += 4)
    colours.insert(static_cast<uint32_t>(pixels[at]) << 16 | static_cast<uint32_t>(pixels[at + 1]) << 8 |
                   pixels[at + 2]);
  why = colours.size() < 2 ? "every pixel is of one colour" : "";
  return colours.size() < 2;
}

// What the page of one run shows, as the browser built it: its script ran
// to its end and fetched nothing, and every diagram holds what the table
// says (less where the runner only sampled).
void expect_drawn(const std::string &d, bool exact) {
  EXPECT_NE(d.find("data-ready=\"yes\""), std::string::npos) << "the page's script did not run to its end";
  EXPECT_NE(d.find("data-fetched=\"0\""), std::string::npos) << "the page fetched something";
  EXPECT_EQ(d.find("data-error="), std::string::npos) << d.substr(d.find("data-error="), 200);

  auto page = read_page(d);
  EXPECT_EQ(page.size(), std::size(cases));
  for (const page_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(page.count(c.name)) << "no diagram of " << c.name;
    const drawn &sc = page[c.name];
    EXPECT_EQ(sc.as_expected, "yes");
    std::multiset<std::string> columns;
    for (const auto &e : sc.parts)
      if (e.is("head") && e.of("data-kind") != "runner")
        columns.insert(e.of("data-name"));
    if (exact) {
      EXPECT_EQ(columns, c.columns);
    } else {
      std::multiset<std::string> least = c.columns, most;
      for (const auto &[name, instead] : c.unsure) {
        least.erase(least.find(name));
        most.insert(instead.empty() ? name : instead);
        most.insert(name);
      }
      most.insert(least.begin(), least.end());
      bool fits = std::includes(columns.begin(), columns.end(), least.begin(), least.end()) &&
                  std::includes(most.begin(), most.end(), columns.begin(), columns.end());
      EXPECT_TRUE(fits) << "columns: " << ::testing::PrintToString(columns) << ", not "
                        << ::testing::PrintToString(least) << " and some of " << ::testing::PrintToString(most);
    }
    auto applies = [&](seen when) { return when == always || (when == traced) == exact; };
    for (const auto &a : c.arrows) {
      if (!applies(a.when))
        continue;
      bool found = std::any_of(sc.parts.begin(), sc.parts.end(), [&](const element &e) {
        return e.is("arrow") && e.of("data-kind") == a.kind && e.of("data-from") == a.from && e.of("data-to") == a.to &&
               e.label.find(a.label) != std::string::npos;
      });
      std::string seen;
      for (const auto &e : sc.parts)
        if (e.is("arrow"))
          seen +=
              "\n  " + e.of("data-kind") + " " + e.of("data-from") + " -> " + e.of("data-to") + " \"" + e.label + "\"";
      EXPECT_TRUE(found) << "no " << a.kind << " arrow " << a.from << " -> " << a.to << " \"" << a.label
                         << "\"; the arrows:" << seen;
    }
    for (const auto &t : c.texts) {
      if (!applies(t.when))
        continue;
      bool found = std::any_of(sc.parts.begin(), sc.parts.end(), [&](const element &e) {
        return e.is(t.cls) && e.of("data-name") == t.column && e.of("data-text").find(t.text) != std::string::npos;
      });
      std::string seen;
      for (const auto &e : sc.parts)
        if (e.is(t.cls))
          seen += "\n  " + e.of("data-name") + ": \"" + e.of("data-text") + "\"";
      EXPECT_TRUE(found) << "no " << t.cls << " \"" << t.text << "\" in column " << t.column << "; the " << t.cls
                         << "s:" << seen;
    }
    // Every Russian note has its English under it, from expected/'s table,
    // with no Russian left in it.
    auto russian = [](const std::string &t) { return t.find_first_of("\xd0\xd1") != std::string::npos; };
    for (const auto &e : sc.parts)
      if (e.is("note") && russian(e.of("data-text"))) {
        EXPECT_EQ(e.of("data-gloss"), expected::gloss(e.of("data-text"))) << e.of("data-text");
        EXPECT_FALSE(e.of("data-gloss").empty() || russian(e.of("data-gloss"))) << e.of("data-gloss");
      }
    int gaps = 0;
    for (const auto &e : sc.parts)
      gaps += e.is("gap") && std::stod(e.of("data-seconds")) >= 2;
    EXPECT_LE(c.gaps, gaps) << "long quiet spans drawn as breaks";
  }
}

// The page of all eight scenarios, as the tracer sees them and as the
// sampler does: the two runs side by side, each page self-contained, and
// both loaded in one browser; and a screenshot of one scenario that is no
// blank.
TEST_F(runner, html_pages_drawn_in_a_browser) {
  if (page_tests::chromium().empty())
    GTEST_SKIP() << "no chromium here (apt-get install chromium-headless-shell): the pages are not checked in a "
                    "browser";
  auto traced = start({"--plain", "--html", "traced.html"});
  // Where no namespace can be made, the two would meet under key 75.
  if (!lab::own_namespace())
    traced.wait(90s);
  auto sampled = start({"--plain", "--html", "sampled.html", "--sampled"});
  // The browser starts meanwhile.
  page_tests::browser b(path("chrome"));
  EXPECT_TRUE(all_end({&traced, &sampled}, 90s));
  EXPECT_EQ(traced.wait(90s), status::exit_code(0)) << traced.out() << traced.err();
  EXPECT_EQ(sampled.wait(90s), status::exit_code(0)) << sampled.out() << sampled.err();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(traced.out().find("scenario: 8 scenarios drawn in /"), std::string::npos) << traced.out();
  EXPECT_NE(traced.out().find("/traced.html; open file:///"), std::string::npos) << traced.out();
  EXPECT_NE(sampled.out().find("scenario: 8 scenarios drawn in /"), std::string::npos) << sampled.out();
  EXPECT_NE(sampled.out().find("/sampled.html; open file:///"), std::string::npos) << sampled.out();
  // Where the runner cannot trace, it says so and samples; the page shows less.
  bool exact = traced.out().find("the runner cannot trace here") == std::string::npos;
  if (!exact)
    printf("[   NOTE   ] the runner cannot trace here: the page is checked for what its looks see\n");
  for (const char *page : {"traced.html", "sampled.html"}) {
    std::string html = lab::read_file(path(page));
    // Self-contained: no address but the page's own anchors.
    for (const char *outside : {"src=", "://", "@import", "href=\"h", "url(h", "url(\""})
      EXPECT_EQ(html.find(outside), std::string::npos) << page << " refers to something outside it: " << outside;
  }

  ASSERT_TRUE(b.ok()) << b.error;
  std::string url = "file://" + path("traced.html");
  {
    SCOPED_TRACE("the tracer's page");
    ASSERT_TRUE(b.load(url, 1200, 1010)) << b.error;
    expect_drawn(b.dom(), exact);
  }
  {
    SCOPED_TRACE("the sampler's page");
    ASSERT_TRUE(b.load("file://" + path("sampled.html"), 1200, 1010)) << b.error;
    expect_drawn(b.dom(), false);
  }
  // ?only=sem: that scenario alone, with the legend.
  ASSERT_TRUE(b.load(url + "?only=sem", 1200, 1010)) << b.error;
  std::string png = b.screenshot(), why;
  ASSERT_TRUE(b.ok()) << b.error;
  EXPECT_FALSE(one_colour(png, why)) << "the screenshot: " << why;
  // Kept in the build tree, where the README's picture is taken from.
  lab::write_file(LAB_SCREENSHOT, png);
}

// --- --step ---

// The commands a stop prints for a second terminal.
std::vector<std::string> commands_of(const std::string &stop) {
  std::vector<std::string> v;
  size_t at = stop.find("from a second terminal:\n");
  if (at == std::string::npos)
    return v;
  for (const auto &l : lab::lines(stop.substr(at + 24, stop.find("   next:", at) - at - 24)))
    v.push_back(l.substr(l.find_first_not_of(' ')));
  return v;
}

// What the n-th stop (from 1) printed, from its heading to its last line;
// "" until it is all there.
std::string stop_text(const std::string &log, int n) {
  size_t at = std::string::npos;
  for (int k = 0; k < n; k++)
    if ((at = log.find("the runner stops here", at + 1)) == std::string::npos)
      return "";
  size_t end = log.find("Enter: go on", at);
  return end == std::string::npos ? "" : log.substr(at, end - at);
}

// A command from a stop, run as a person at a second terminal runs it: as
// the user the runner runs as.
lab::result second_terminal(const std::string &command) {
  return lab::run({.argv = {"/bin/sh", "-c", command}, .stdout_to = lab::out::pipe}, 10s);
}

TEST_F(runner, step_refuses_without_a_terminal) {
  auto r = lab::run({.argv = {"scenario", "--step", "sem"}, .stdout_to = lab::out::pipe});
  EXPECT_EQ(r.st, status::exit_code(2));
  EXPECT_NE(r.err.find("--step"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("terminal on standard input"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("== sem"), std::string::npos) << "it ran the scenario:\n" << r.out;
}

// Every stop of a scenario, then Enter: each stops with the state it names,
// each command it prints works from a second terminal and shows no process
// held by the tracer (ps's t, "tracing stop"), and the scenario, stopped,
// still runs as expected: no verdict counts a pause. A stop before the first
// program, before each later step a person takes, where the lesson's object
// has changed, and at the end. A class pauses 3 s (runpair and shm: pause_at)
// at one stop per run, where it runs the stop's commands, and goes on at once
// at the others: every stop is paused at in a run of its own, the runs side
// by side.
struct step_case {
  const char *name;
  int stops;
  int sampled_stops;        // where the runner cannot hold a process at a call
  int paused = 0;           // the stop (from 1) this run pauses at
  lab::duration pause = 3s; // how long, see pause_at
};

// runpair's pace is the one check that a stop could touch: its pause before
// runpair starts lasts more than the 2 s that the check allows beyond
// runpair's own 3 s, so that a pace counting it (at least the 3 s of
// repeat1.out's sleep and the whole pause) fails; after runpair's end
// nothing is timed, and a short look will do. So it does at shm's second
// stop, where seg2 spins in its shmget loop through the pause (the stop
// shows the processor time it takes): 3 s there were 3 s of a processor.
lab::duration pause_at(const std::string &name, int stop) {
  if (name == "runpair")
    return stop == 1 ? 2100ms : 500ms;
  return name == "shm" && stop == 2 ? 500ms : 3s;
}

// A command's output that shows a process stopped by its tracer.
bool shows_tracing_stop(const std::string &command, const std::string &out) {
  if (out.find("tracing stop") != std::string::npos)
    return true;
  if (command.rfind("ps ", 0) != 0)
    return false;
  auto rows = lab::lines(out);
  if (rows.empty())
    return false;
  size_t stat = rows[0].find("STAT");
  for (size_t r = 1; stat != std::string::npos && r < rows.size(); r++)
    if (rows[r].size() > stat && rows[r][rows[r].find_first_not_of(' ', stat)] == 't')
      return true;
  return false;
}

void PrintTo(const step_case &c, std::ostream *os) { *os << c.name << ", paused at stop " << c.paused; }

// A run for each stop of each scenario.
std::vector<step_case> every_stop() {
  const step_case scenarios[] = {{"sem", 4, 3},      {"shm", 4, 3},     {"msg", 4, 4},    {"fifo", 4, 4},
                                 {"forkcopy", 3, 3}, {"runpair", 3, 3}, {"master", 3, 3}, {"sigself", 3, 3}};
  std::vector<step_case> runs;
  for (step_case c : scenarios)
    for (c.paused = 1; c.paused <= c.stops; c.paused++) {
      c.pause = pause_at(c.name, c.paused);
      runs.push_back(c);
    }
  return runs;
}

class step_each : public runner, public ::testing::WithParamInterface<step_case> {};

TEST_P(step_each, stops_before_each_step) {
  auto p = lab::start({.argv = {"scenario", "--step", "--plain", GetParam().name}, .keyboard = true});
  int stops = 0;
  for (int n = 1;; n++) {
    auto done = [&] { return p.out().find("\n== 1 scenario") != std::string::npos; };
    if (!lab::eventually([&] { return done() || !stop_text(p.out(), n).empty(); }, 30s) || done())
      break;
    std::string stop = stop_text(p.out(), n);
    SCOPED_TRACE(stop);
    stops++;
    auto seen = std::chrono::steady_clock::now();
    EXPECT_NE(stop.find("next:"), std::string::npos) << "a stop says what comes next";
    if (n == GetParam().paused) {
      for (const auto &command : commands_of(stop)) {
        auto r = second_terminal(command);
        EXPECT_EQ(r.st, status::exit_code(0)) << command << "\n" << r.out << r.err;
        EXPECT_FALSE(r.out.empty()) << command;
        EXPECT_FALSE(shows_tracing_stop(command, r.out)) << "held by the tracer at the stop: " << command << "\n"
                                                         << r.out;
      }
      // The class's pause, its commands' time included: the stimulus, not a
      // wait for anything.
      std::this_thread::sleep_until(seen + GetParam().pause);
    }
    p.type("\n");
  }
  EXPECT_EQ(p.wait(60s), status::exit_code(0)) << p.out();
  EXPECT_NE(p.out().find("== 1 scenario, all as expected"), std::string::npos) << p.out();
  bool sampled = p.out().find("cannot trace here") != std::string::npos;
  EXPECT_EQ(stops, sampled ? GetParam().sampled_stops : GetParam().stops) << p.out();
}

INSTANTIATE_TEST_SUITE_P(runner, step_each, ::testing::ValuesIn(every_stop()), [](const auto &info) {
  return std::string(info.param.name) + "_stop" + std::to_string(info.param.paused);
});

struct quit_case {
  const char *flag; // "" or --shared-ipc
};

void PrintTo(const quit_case &c, std::ostream *os) { *os << (*c.flag ? c.flag : "private namespace"); }

class step_quit : public runner, public ::testing::WithParamInterface<quit_case> {};

// The stop where gate1 waits: it waits there, the set holds what the stop
// says, and q ends the scenario with nothing left, the set included.
TEST_P(step_quit, quit_where_gate1_waits_leaves_nothing) {
  std::vector<std::string> argv = {"scenario", "--step", "--plain"};
  if (*GetParam().flag)
    argv.push_back(GetParam().flag);
  argv.insert(argv.end(), {"sem", "shm"});
  auto p = lab::start({.argv = argv, .keyboard = true});
  ASSERT_TRUE(p.wait_for("Enter: go on")) << p.out();
  p.type("\n");
  ASSERT_TRUE(p.wait_for("---- step 2:")) << p.out();
  ASSERT_TRUE(lab::eventually([&] { return !stop_text(p.out(), 2).empty(); })) << p.out();
  std::string stop = stop_text(p.out(), 2);
  std::smatch m;
  std::string log = p.out();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\(pid ([0-9]+): \./gate1\))"))) << log;
  pid_t gate1 = std::stoi(m[1].str());
  // Stopped before gate2: gate1 sleeps in its semop, and stays there.
  EXPECT_TRUE(lab::wait_in_syscall(gate1, SYS_semtimedop)) << stop;
  EXPECT_EQ(log.find("./gate2)"), std::string::npos) << "gate2 started before Enter:\n" << log;
  auto commands = commands_of(stop);
  ASSERT_FALSE(commands.empty()) << stop;
  // A second terminal enters the runner's namespace where it made one of its
  // own: not with --shared-ipc, nor where it cannot (no user namespace for an
  // ordinary user in a chroot or a container).
  auto ipc_ns = [](pid_t pid) {
    char link[64];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/ipc").c_str(), link, sizeof link);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
  };
  std::string runner_ns = ipc_ns(p.pid), test_ns = ipc_ns(getpid());
  ASSERT_FALSE(runner_ns.empty() || test_ns.empty());
  EXPECT_EQ(commands[0].find("nsenter -t "), runner_ns != test_ns ? 0u : std::string::npos) << commands[0];
  auto r = second_terminal(commands[0]);
  EXPECT_EQ(r.st, status::exit_code(0)) << commands[0] << "\n" << r.err;
  // semnum, value, ncount, zcount: 2 on semaphore 0, gate1 waiting for its zero.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"((^|\n)0 +2 +0 +1 )"))) << commands[0] << "\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"((^|\n)2 +4 +0 +0 )"))) << commands[0] << "\n" << r.out;

  p.type("q\n");
  ASSERT_TRUE(p.wait_for("-- sem: ended by q at step 2")) << p.out();
  // shm goes on to its first stop, and q there ends it too.
  ASSERT_TRUE(p.wait_for("== shm")) << p.out();
  ASSERT_TRUE(lab::eventually([&] { return !stop_text(p.out(), 3).empty(); })) << p.out();
  p.type("q\n");
  EXPECT_EQ(p.wait(), status::exit_code(0)) << p.out();
  EXPECT_NE(p.out().find("2 ended early by q"), std::string::npos) << p.out();
  expect_nothing_left(p.out());
  if (*GetParam().flag) {
    EXPECT_EQ(lab::sem_id(), -1) << "the set outlived the scenario"; // the test's own namespace was the runner's
  }
}

INSTANTIATE_TEST_SUITE_P(runner, step_quit, ::testing::Values(quit_case{""}, quit_case{"--shared-ipc"}),
                         [](const auto &info) { return *info.param.flag ? "shared_ipc" : "private_ipc"; });

} // namespace
