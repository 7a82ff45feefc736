// The page's style sheet and script, carried in the page itself.
#pragma once

namespace page {

extern const char *const style;
// Picks out one column's doings on a click of its heading; says on the page
// that it ran and that nothing was fetched, where a test can read it.
extern const char *const script;

} // namespace page
