// The page's style sheet, for light and dark, and its script, as text the
// page carries in itself: nothing is fetched from a network.

#include "page_assets.h"

namespace page {

// Holds two raw string literals that html_page copies unescaped into its style and script
// elements; a closing parenthesis followed by a double quote inside either would end the literal.
// Colours are variables on :root, and the dark block only gives them new values. The class names,
// data-col and data-cols are shared with the code that writes the SVG, so a rename must be made on
// both sides. A click marks as "hit" the elements whose space-separated data-cols include the
// heading's data-col, and "focusing" fades the others; a second click on the chosen heading clears
// both.
const char *const style = R"(
:root { color-scheme: light dark;
  --bg: #ffffff; --fg: #1d232b; --muted: #67707c; --rule: #d5dae1; --life: #8e98a6; --panel: #f4f6f9;
  --note: #fff7d1; --note-edge: #d6b94d; --state: #e2efff; --state-edge: #5b92d6; --wait: #c9d3df;
  --start: #2f6fb3; --fork: #2f6fb3; --exec: #7c45b8; --exit: #5d6570; --signal: #c4332f; --ipc: #23845a;
  --remark: #eef1f5; --verdict: #fde1df; --gap: #f1f1f1; --focus: #ffcf40; }
@media (prefers-color-scheme: dark) { :root {
  --bg: #14171c; --fg: #e3e7ed; --muted: #9aa3af; --rule: #333a44; --life: #6c7684; --panel: #1d2129;
  --note: #3a3316; --note-edge: #a08a34; --state: #16304f; --state-edge: #5b92d6; --wait: #3c4654;
  --start: #6aa8ec; --fork: #6aa8ec; --exec: #b68ae8; --exit: #a3acb8; --signal: #f0706b; --ipc: #4cc48c;
  --remark: #20252d; --verdict: #4a1f1d; --gap: #1c1f24; --focus: #b38600; } }
html { background: var(--bg); color: var(--fg); }
body { font: 14px/1.45 "DejaVu Sans", Verdana, sans-serif; margin: 0 24px 40px; }
h1 { font-size: 22px; margin: 18px 0 4px; }
h2 { font-size: 18px; margin: 0 0 2px; }
h2 code { font-size: 18px; }
code, pre, .mono { font-family: "DejaVu Sans Mono", monospace; }
header p, .legend p { margin: 4px 0; color: var(--muted); max-width: 70em; }
nav a { margin-right: 14px; }
a { color: var(--start); }
section.scenario { border-top: 1px solid var(--rule); margin-top: 26px; padding-top: 12px; }
.about { display: flex; flex-wrap: wrap; gap: 12px 40px; align-items: flex-start; margin-bottom: 8px; }
.about > div { flex: 0 1 auto; }
.about p { margin: 2px 0; max-width: 40em; }
.outcome.good { color: var(--ipc); } .outcome.bad { color: var(--signal); font-weight: bold; }
.by-hand { background: var(--panel); border-radius: 6px; padding: 6px 12px; }
.by-hand h3 { font-size: 13px; margin: 0; color: var(--muted); font-weight: normal; }
.by-hand pre { margin: 2px 0; font-size: 12.5px; white-space: pre-wrap; }
.sticky { position: sticky; top: 0; z-index: 1; background: var(--bg); }
svg { display: block; overflow: visible; }
svg text { fill: var(--fg); font-size: 12px; }
.head rect { fill: var(--panel); stroke: var(--life); }
.head.object rect { fill: var(--state); stroke: var(--state-edge); }
.head.runner rect { stroke-dasharray: 4 3; }
.head { cursor: pointer; }
.head .name { font-weight: bold; font-size: 13px; }
.head .sub, .time { fill: var(--muted); font-size: 11px; }
.time { text-anchor: end; font-family: "DejaVu Sans Mono", monospace; }
.life { stroke: var(--life); stroke-width: 2; }
.life.runner { stroke-dasharray: 2 5; stroke-width: 1.5; }
.life.object { stroke: var(--state-edge); stroke-width: 6; stroke-opacity: .35; }
.waiting { fill: var(--wait); stroke: var(--life); stroke-dasharray: 3 2; }
.note rect { fill: var(--note); stroke: var(--note-edge); }
.state rect { fill: var(--state); stroke: var(--state-edge); }
.state.removed rect { stroke-dasharray: 4 3; }
.note text, .state text, .band text { font-family: "DejaVu Sans Mono", monospace; white-space: pre; }
.mark text { fill: var(--muted); font-size: 11px; font-style: italic; }
.mark circle { fill: var(--life); }
.mark.call text { font-family: "DejaVu Sans Mono", monospace; font-style: normal; }
.band rect { fill: var(--remark); }
.band.figure rect { rx: 0; }
.note.empty text { fill: var(--muted); font-style: italic; }
.note .gloss { fill: var(--muted); font-style: italic; }
.band.remark text { font-style: italic; font-family: "DejaVu Sans", sans-serif; }
.band.verdict rect { fill: var(--verdict); stroke: var(--signal); }
.band.burst rect { fill: var(--panel); stroke: var(--life); stroke-dasharray: 4 3; }
.gap rect { fill: var(--gap); stroke: var(--rule); stroke-dasharray: 6 4; }
.gap text { fill: var(--muted); font-size: 11px; font-style: italic; }
.end { stroke: var(--fg); stroke-width: 2.2; fill: none; }
.arrow line, .arrow path { stroke-width: 1.6; fill: none; }
.arrow .label { font-size: 11.5px; paint-order: stroke; stroke: var(--bg); stroke-width: 4px; stroke-linejoin: round; }
.arrow.start line { stroke: var(--start); marker-end: url(#head-start); }
.arrow.fork line { stroke: var(--fork); marker-end: url(#head-fork); }
.arrow.adopt line { stroke: var(--fork); stroke-dasharray: 5 3; marker-end: url(#head-fork); }
.arrow.exec path { stroke: var(--exec); marker-end: url(#head-exec); }
.arrow.exit line { stroke: var(--exit); stroke-dasharray: 5 3; marker-end: url(#head-exit); }
.arrow.signal line, .arrow.signal path { stroke: var(--signal); stroke-width: 2; marker-end: url(#head-signal); }
.arrow.ipc line, .arrow.call line { stroke: var(--ipc); marker-end: url(#head-ipc); }
.arrow.wake line { stroke: var(--ipc); stroke-width: 2; marker-end: url(#head-ipc); }
.arrow.start .label { fill: var(--start); } .arrow.fork .label, .arrow.adopt .label { fill: var(--fork); }
.arrow.exec .label { fill: var(--exec); } .arrow.signal .label { fill: var(--signal); font-weight: bold; }
.arrow.ipc .label, .arrow.wake .label, .arrow.call .label { fill: var(--ipc); }
.arrowhead.start, .arrowhead.fork { fill: var(--start); } .arrowhead.exec { fill: var(--exec); }
.arrowhead.exit { fill: var(--exit); } .arrowhead.signal { fill: var(--signal); } .arrowhead.ipc { fill: var(--ipc); }
svg.focusing [data-cols] { opacity: .18; }
svg.focusing [data-cols].hit { opacity: 1; }
.head.chosen rect { stroke: var(--focus); stroke-width: 3; }
.legend { margin-top: 12px; }
)";

// Picks out one column's doings on a click of its heading; says on the page
// that it ran and that nothing was fetched, where a test can read it.
const char *const script = R"(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) { root.setAttribute('data-error', String(e.message)); });
  document.querySelectorAll('section.scenario').forEach(function (sec) {
    var body = sec.querySelector('svg.diagram');
    sec.querySelectorAll('.head').forEach(function (head) {
      head.addEventListener('click', function () {
        var col = head.getAttribute('data-col');
        var again = head.classList.contains('chosen');
        sec.querySelectorAll('.head').forEach(function (h) { h.classList.remove('chosen'); });
        body.classList.toggle('focusing', !again);
        body.querySelectorAll('[data-cols]').forEach(function (el) {
          el.classList.toggle('hit', !again && el.getAttribute('data-cols').split(' ').indexOf(col) >= 0);
        });
        if (!again) head.classList.add('chosen');
      });
    });
  });
  // page.html?only=sem shows that one scenario, with the legend.
  var only = new URLSearchParams(location.search).get('only');
  if (only) document.querySelectorAll('section.scenario, section.legend').forEach(function (sec) {
    if (sec.getAttribute('data-scenario') !== only) sec.style.display = 'none';
  });
  root.setAttribute('data-fetched', String(performance.getEntriesByType('resource').length));
  root.setAttribute('data-ready', 'yes');
})();
)";

} // namespace page
