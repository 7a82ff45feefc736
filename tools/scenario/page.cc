// The page as a whole: a heading with a link per scenario, the legend, and
// for each scenario what it shows, how to run it by hand and its diagram,
// with a style sheet for light and dark and a few lines of script that pick
// out one column's doings on a click.

#include <string>
#include <vector>

#include "page.h"
#include "page_assets.h"
#include "page_drawing.h"
#include "page_text.h"

namespace page {

namespace {

// Assembles the HTML text from front to back in one string: style sheet, arrowheads, links,
// legend, a section per scenario, script. The legend is no separate picture: it makes up a short
// run of events and sends them through the same cast_of and drawing as a real run, so a change to
// the drawing code shows there too. Arrowheads are defined once near the top, and arrows in later
// svg elements refer to them by id. Text from the scenarios goes through esc before it joins the
// markup.
std::string marker_defs() {
  std::string s = "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\"><defs>";
  // These words form the ids "head-start" and so on that the style sheet's marker-end rules name,
  // and the class that colours the head. A kind added here needs its rules there.
  for (const char *k : {"start", "fork", "exec", "exit", "signal", "ipc"})
    s += std::string("<marker id=\"head-") + k +
         "\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" orient=\"auto\">"
         "<path class=\"arrowhead " +
         k + "\" d=\"M0 0 L10 5 L0 10 z\"/></marker>";
  return s + "</defs></svg>";
}

// The legend: each mark of the diagrams, drawn as the diagrams draw it.
std::string legend(const std::string &how_seen) {
  // `add` returns a reference into this vector, and the next push_back may move the elements. So a
  // reference such as `ch` or `f` is filled in before `add` is called again.
  std::vector<event> ev;
  auto add = [&](event::kind what, double t, pid_t pid, const std::string &label) -> event & {
    event e;
    e.what = what;
    e.t = t;
    e.pid = pid;
    e.label = label;
    e.lane = label;
    ev.push_back(e);
    return ev.back();
  };
  add(event::kind::started, 0.000, 101, "parent").text = "./parent";
  add(event::kind::waits_in, 0.001, 101, "parent").call = "semop";
  // With pid 0 the change belongs to column 0, the runner's, and the drawing then shows the value
  // box without an arrow from a process.
  event &ch = add(event::kind::object_change, 0.002, 0, "[kernel]");
  ch.object = "sem";
  ch.values = {1, 0, 0};
  add(event::kind::line, 0.003, 101, "parent").text = "a line it printed";
  event &f = add(event::kind::forked, 0.004, 101, "parent");
  // The fork makes the child's column from `peer`, so the events of pid 102 that follow find it
  // there, with the parent's column as its parent.
  f.peer = 102;
  add(event::kind::execed, 0.005, 102, "child").text = "child";
  event &k = add(event::kind::signal_sent, 0.006, 102, "child");
  // No delivery of this signal is among the events, so its arrow is drawn at the kill, straight to
  // the column of pid 101.
  k.peer = 101;
  k.signal_number = 1;
  event &w = add(event::kind::object_change, 0.007, 102, "child");
  w.object = "sem";
  // Naming the call and a process draws the arrow from the child to the semaphore. The wait's end
  // that follows then draws one from the semaphore to the parent, and its hover text names the
  // child's change as what came before.
  w.call = "semop";
  w.values = {0, 0, 0};
  add(event::kind::wait_ends, 0.008, 101, "parent").call = "semop";
  // The time jumps from 0.008 to 0.9, a quiet of 0.892 s and more than break_after (0.4), so the
  // example has a break to show.
  event &end = add(event::kind::ended, 0.9, 102, "child");
  // An unknown status with a `peer` is the case where the parent took the status first: the arrow
  // goes to pid 101 and reads "exit, status taken".
  end.status_known = false;
  end.peer = 101;
  add(event::kind::ended, 0.901, 101, "parent").status = 0;
  cast c = cast_of(ev);
  drawing d(c, ev);
  // This settles the height d.y, the pieces of markup and the `from` and `to` of the columns in
  // `c`, so what follows must read them after it.
  d.all();
  // This text is markup and goes in as it stands, entities and tags included; how_seen is plain
  // text and is escaped.
  std::string s = "<section class=\"legend\"><h2>How to read a diagram</h2><p>A column per process (its program and "
                  "pid) and per kernel object, after the runner's, which does what you would do at the keyboard. Time "
                  "runs downwards, in seconds since the scenario began, to scale over short spans; a longer quiet is a "
                  "dashed band that says how long it was. A yellow note is a line its column's process printed "
                  "(KOI8-R shown as Cyrillic); a blue box is an object's value after a change; a grey bar is a "
                  "process asleep in a blocking call; &#x2715; is the end of a process or an object. Arrows: "
                  "<b style=\"color:var(--start)\">start and fork</b>, <b style=\"color:var(--exec)\">exec</b>, "
                  "<b style=\"color:var(--exit)\">the exit status, to the parent that collects it</b>, "
                  "<b style=\"color:var(--signal)\">a signal</b>, <b style=\"color:var(--ipc)\">a change through the "
                  "kernel and the blocked call it lets return</b>. Hover over anything for the system call and its "
                  "time; click a column's heading to pick out what it did. " +
                  esc(how_seen) + "</p>";
  std::string w2 = fmt_double("%.0f", d.width), h = fmt_double("%.0f", d.y);
  std::string lives;
  // A column whose life was not begun still has `from` at -1 and gets no line.
  for (const auto &k2 : c.cols)
    if (k2.from >= 0)
      lives += "<line class=\"life " +
               std::string(k2.kind == column::role::runner    ? "runner"
                           : k2.kind == column::role::process ? "process"
                                                              : "object") +
               "\" x1=\"" + fmt_double("%.1f", k2.x) + "\" y1=\"" + fmt_double("%.1f", k2.from) + "\" x2=\"" +
               fmt_double("%.1f", k2.x) + "\" y2=\"" + fmt_double("%.1f", k2.to) + "\"/>";
  // SVG paints in document order, so the lifelines come first and lie under the rest. The class is
  // "example", not "diagram", and the script attaches its clicks only inside scenario sections.
  s += heading_svg(c, d.width) + "<svg class=\"example\" width=\"" + w2 + "\" height=\"" + h + "\" viewBox=\"0 0 " +
       w2 + " " + h + "\">" + lives + d.back + d.times + d.front + "</svg></section>";
  return s;
}

} // namespace

} // namespace page

std::string html_page(const std::vector<drawn_scenario> &scenarios, const std::string &how_seen) {
  using namespace page;
  std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>ipclab: the scenarios, drawn</title>\n<style>" +
                  std::string(style) + "</style>\n</head>\n<body>\n" + marker_defs() +
                  "\n<header><h1>The lab's scenarios, drawn</h1><p>What each process did, what passed between the "
                  "processes through the kernel, and what the objects held, as the runner recorded it.</p><nav>";
  // The link's target must be spelt as the section's id below, "sc-" and the escaped name. A cross
  // follows the name of a scenario that did not go as expected.
  for (const auto &sc : scenarios)
    s += "<a href=\"#sc-" + esc(sc.name) + "\">" + esc(sc.name) + (sc.as_expected ? "" : " &#x2717;") + "</a>";
  s += "</nav></header>\n" + legend(how_seen) + "\n";
  for (const auto &sc : scenarios) {
    // `finished` is tested first, since as_expected starts out true: a run cut short with that
    // default reads "stopped before its end", not "as expected".
    std::string outcome = !sc.finished     ? "<p class=\"outcome bad\">stopped before its end</p>"
                          : sc.as_expected ? "<p class=\"outcome good\">as expected</p>"
                                           : "<p class=\"outcome bad\">NOT as expected</p>";
    // data-scenario holds the bare name, which the script compares with the `only` parameter of
    // the page's address.
    s += "<section class=\"scenario\" id=\"sc-" + esc(sc.name) + "\" data-scenario=\"" + esc(sc.name) +
         "\" data-as-expected=\"" + (sc.as_expected ? "yes" : "no") + "\">\n<div class=\"about\"><div><h2><code>" +
         esc(sc.name) + "</code></h2><p>" + esc(sc.title) + "</p>" + outcome +
         "</div><div class=\"by-hand\"><h3>by hand, from the build's bin directory</h3><pre>";
    for (const auto &l : sc.by_hand)
      s += esc(l) + "\n";
    // Each diagram has a cast of its own, so column ids such as "c1" come again in every scenario;
    // a lookup by id has to stay within one section.
    s += "</pre></div></div>\n" + diagram(sc.events) + "\n</section>\n";
  }
  // The script looks for the sections as soon as it runs, so it has to stand after them.
  s += "<script>" + std::string(script) + "</script>\n</body>\n</html>\n";
  return s;
}
