// The reader of scenario files: each line is one step, read word by word
// from the left; the first word says which step it is, and a line that
// does not read as one is refused with what was expected there. A file
// comes from anyone (a student's hand-in), so the reader bounds what it
// keeps and never runs anything.

#include <signal.h>
#include <string.h>

#include <map>
#include <set>

#include "script_file.h"

namespace {

// Bounds that no honest file comes near and that keep a hostile one small.
constexpr size_t longest_line = 4096;
// The refusal in read_script spells this number out as text, as it does for the longest line, so
// the constant and its message change together.
constexpr size_t most_steps = 1000;
// terminal_of builds its message from this value, but script_of_commands writes 64 into its own
// text.
constexpr int most_terminals = 64;
constexpr double longest_deadline = 3600;

// Thrown from any depth of the line reader with nothing but the words for what should have stood
// there. read_script catches it and adds the line number, so the functions below need not know
// which line they are on.
struct failure {
  std::string expected;
};

// One line, read from the left.
class cursor {
public:
  // The cursor borrows the line and owns nothing. Words it returns are views into the same bytes,
  // so whatever a step keeps is copied into a std::string first.
  explicit cursor(std::string_view text) : s(text) {}

  void blanks() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
      at++;
  }
  // Trailing blanks are consumed before the test, so a line that ends in spaces counts as read to
  // its end.
  bool done() {
    blanks();
    return at == s.size();
  }
  // The next word, to the next blank.
  std::string_view word() {
    blanks();
    size_t from = at;
    while (at < s.size() && s[at] != ' ' && s[at] != '\t')
      at++;
    // At the end of the line this is an empty view. No keyword equals it, so a missing word fails
    // the same way as a wrong one.
    return s.substr(from, at - from);
  }
  // Looks ahead to choose between forms: the position is put back, skipped blanks included.
  std::string_view peek() {
    size_t keep = at;
    std::string_view w = word();
    at = keep;
    return w;
  }
  // The next word when it is `w` (consumed), else nothing consumed.
  bool take(std::string_view w) {
    // The match is on the whole word, so take("a") leaves "an" where it is. That lets callers try
    // one alternative after another.
    size_t keep = at;
    if (word() == w)
      return true;
    at = keep;
    return false;
  }
  // For a word with no alternative at this place: the line is refused unless it comes next.
  void need(std::string_view w, const std::string &expected) {
    if (!take(w))
      throw failure{expected};
  }
  // "N:" or "N" then ":" — the colon that ends a terminal's number.
  bool colon() {
    // Blanks before the colon are allowed, so "terminal 1 : ./a" reads like "terminal 1: ./a".
    blanks();
    if (at < s.size() && s[at] == ':') {
      at++;
      return true;
    }
    return false;
  }
  // Takes the remainder as it stands, quotes and backslashes included, with the blanks at both
  // ends cut off. Afterwards done() is true.
  std::string_view rest() {
    blanks();
    std::string_view r = s.substr(at);
    at = s.size();
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t'))
      r.remove_suffix(1);
    return r;
  }
  // Digits, at most `most` as a value; nothing consumed if there are none.
  bool whole(long &value, long most) {
    blanks();
    size_t from = at;
    long v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      v = v * 10 + (s[at] - '0');
      // Checked after each digit, so the value stops growing as soon as it passes the limit,
      // however long the number is. With a limit of 255, "256" goes 2, 25, 256 and is then given
      // back unread.
      if (v > most) {
        at = from;
        return false;
      }
      at++;
    }
    if (at == from)
      return false;
    value = v;
    return true;
  }
  // A "quoted text", with \" and \\ inside.
  bool quoted(std::string &out) {
    blanks();
    if (at >= s.size() || s[at] != '"')
      return false;
    size_t from = at++;
    out.clear();
    while (at < s.size() && s[at] != '"') {
      // A backslash before any other character stands for itself, so \n inside the quotes stays
      // two characters.
      if (s[at] == '\\' && at + 1 < s.size() && (s[at + 1] == '"' || s[at + 1] == '\\'))
        at++;
      out += s[at++];
    }
    // With no closing quote the position goes back to the opening one, but `out` keeps what was
    // gathered. Callers must overwrite it or refuse the line when this returns false.
    if (at >= s.size()) {
      at = from;
      return false;
    }
    at++;
    return true;
  }
  // Whether what was read ended at a blank or the end, not inside a word.
  bool at_break() const { return at == s.size() || s[at] == ' ' || s[at] == '\t' || s[at] == ':'; }

private:
  std::string_view s;
  // Stays between 0 and s.size(). Going back is done by restoring a saved value, which is how the
  // readers above leave a word unread.
  size_t at = 0;
};

// Seconds: digits with an optional fraction, "2", "0.5".
bool seconds_of(std::string_view w, double &out) {
  // The length limit keeps the number small. A sign or an exponent is refused further down, as
  // neither is a digit.
  if (w.empty() || w.size() > 12)
    return false;
  // `scale` is 0 before the point, becomes 1 at it, and shrinks tenfold with each digit after it.
  // "2.5" gives 2, then scale 0.1 and 2 + 5 * 0.1 = 2.5. A second point finds scale nonzero and
  // fails as a non-digit.
  double v = 0, scale = 0;
  for (char c : w) {
    if (c == '.' && scale == 0) {
      scale = 1;
      continue;
    }
    if (c < '0' || c > '9')
      return false;
    if (scale > 0) {
      scale /= 10;
      v += (c - '0') * scale;
    } else {
      v = v * 10 + (c - '0');
    }
  }
  // A digit is needed on both sides of the point: ".5", "5." and "." are refused.
  if (w.back() == '.' || w.front() == '.')
    return false;
  out = v;
  return true;
}

// A System V key: decimal or 0x hexadecimal, as ipcs shows it.
bool key_of(std::string_view w, long &out) {
  long v = 0;
  // A bare "0x" is too short for this branch and is refused below, where x is not a digit.
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    // Two characters of prefix and at most eight digits, which is what 32 bits can hold.
    if (w.size() > 10)
      return false;
    for (char c : w.substr(2)) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0)
        return false;
      // "0x4b" gives 4, then 4 * 16 + 11 = 75. A key with the top bit set turns negative in the
      // cast below: 0xffffffff becomes -1, the same bits as a signed key.
      v = v * 16 + d;
    }
    // A key is 32 bits, shown unsigned in hexadecimal.
    out = static_cast<int>(static_cast<unsigned>(v));
    return true;
  }
  if (w.empty() || w.size() > 10)
    return false;
  for (char c : w) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  // Ten digits can still exceed a signed 32-bit key, so the value is compared once it is complete:
  // 2147483647 passes and 2147483648 does not.
  if (v > 0x7fffffff)
    return false;
  out = v;
  return true;
}

// Lists every form object_of accepts. A new kind of object needs its words here as well as a
// branch there.
const char *const object_words = "an object: \"semaphore set\", \"shared memory segment\", \"message queue\", "
                                 "\"named pipe NAME\" or \"posix queue /NAME\"";

// Reads an optional article, the kind, and then a name or a key, and stops right after them. The
// caller goes on from there with "appears", "holds", "has" or the end of the line.
object_ref object_of(cursor &c) {
  // At most one article is taken, and its absence is no mistake, so the last result is dropped.
  if (!c.take("a") && !c.take("an"))
    (void)c.take("the");
  object_ref o;
  std::string_view w = c.word();
  if (w == "semaphore") {
    c.need("set", "\"set\" after \"semaphore\"");
    o.what = object_ref::kind::semaphore_set;
  } else if (w == "shared") {
    c.need("memory", "\"memory segment\" after \"shared\"");
    c.need("segment", "\"segment\" after \"shared memory\"");
    o.what = object_ref::kind::shared_memory;
  } else if (w == "message") {
    c.need("queue", "\"queue\" after \"message\"");
    o.what = object_ref::kind::message_queue;
  } else if (w == "named") {
    c.need("pipe", "\"pipe\" after \"named\"");
    o.what = object_ref::kind::named_pipe;
    std::string name;
    // The quoted form is tried first because a file name may hold blanks. Without quotes the name
    // is one word.
    if (!c.quoted(name))
      name = std::string(c.word());
    if (name.empty() || name.find('\0') != std::string::npos)
      throw failure{"the named pipe's file name after \"named pipe\""};
    o.name = name;
    // Returns before the key is looked for: an object that goes by a name has no System V key, so
    // "with key" after it is left for the caller to refuse.
    return o;
  } else if (w == "posix") {
    c.need("queue", "\"queue\" after \"posix\"");
    o.what = object_ref::kind::posix_queue;
    std::string_view name = c.word();
    // The size counts the slash, so "/" alone is too short and the longest name has 254 characters
    // after it.
    if (name.size() < 2 || name.size() > 255 || name[0] != '/' || name.substr(1).find('/') != std::string_view::npos)
      throw failure{"the queue's name after \"posix queue\": a slash, then a name without slashes (\"/jobs\")"};
    o.name = std::string(name);
    return o;
  } else {
    throw failure{object_words};
  }
  // Without this part the key stays at `any`, and the step means an object of that kind under
  // whatever key.
  if (c.take("with")) {
    c.need("key", "\"key\" after \"with\"");
    std::string_view k = c.word();
    long v = 0;
    if (k == "private" || k == "IPC_PRIVATE") {
      o.key = object_ref::key_is::private_key;
    } else if (key_of(k, v)) {
      // IPC_PRIVATE is the key 0, so "with key 0" and "with key 0x0" mean the same as "with key
      // private" and must give the same kind of key.
      o.key = v == 0 ? object_ref::key_is::private_key : object_ref::key_is::given;
      o.key_value = v;
    } else {
      throw failure{"a key after \"with key\": a number (75), a hexadecimal one (0x4b) or \"private\""};
    }
  }
  return o;
}

// `after` serves the message alone. at_break refuses "1x", where the digits end inside a word, and
// lets "1:" through, since the colon is read separately by the caller.
int terminal_of(cursor &c, const char *after) {
  long n = 0;
  if (!c.whole(n, most_terminals) || n < 1 || !c.at_break())
    throw failure{std::string("a terminal's number from 1 to ") + std::to_string(most_terminals) + " after \"" + after +
                  "\""};
  return static_cast<int>(n);
}

// Called once a line has all it needs, so that extra words are refused instead of silently
// ignored.
void end_of(cursor &c, const std::string &what) {
  if (!c.done())
    throw failure{"the end of the line after " + what};
}

// What the steps so far have done to each terminal, to refuse a step on a
// terminal that has no command, and a second command in a terminal whose
// first may still run.
struct terminals {
  // Three states: no entry means no command was started there, true that one may still run, false
  // that a line has waited for its end.
  std::map<int, bool> running; // started, and not waited on to its end
  // A command that has ended still counts, since its status and its output can be expected
  // afterwards. count() is used because operator[] would add an entry for a terminal without a
  // command.
  void used(int n) const {
    if (!running.count(n))
      throw failure{"a terminal that has a command: terminal " + std::to_string(n) +
                    " has none yet (start one with \"terminal " + std::to_string(n) + ": COMMAND\")"};
  }
};

// Reads what follows "wait": a number of seconds, or "until" with a terminal or an object. The
// terminal's state in `ts` changes only for "ends".
script_step wait_step(cursor &c, terminals &ts) {
  script_step s;
  if (c.peek() != "until") {
    double seconds = 0;
    std::string_view w = c.word();
    if (!seconds_of(w, seconds) || seconds <= 0)
      throw failure{"\"until\", or a number of seconds (\"wait 2 seconds\"), after \"wait\""};
    // The unit is required and is a word of its own: "wait 2" stops here, while "wait 2seconds"
    // has already failed as a number.
    if (!c.take("seconds") && !c.take("second"))
      throw failure{"\"seconds\" after the number"};
    end_of(c, "\"seconds\"");
    s.what = script_step::kind::wait_seconds;
    s.seconds = seconds;
    return s;
  }
  c.need("until", "\"until\"");
  if (c.peek() == "terminal") {
    (void)c.word();
    s.terminal = terminal_of(c, "until terminal");
    ts.used(s.terminal);
    std::string_view w = c.word();
    if (w == "prints") {
      if (c.take("a")) {
        c.need("line", "\"line\" after \"prints a\"");
        s.what = script_step::kind::wait_line;
      } else if (c.quoted(s.text)) {
        // An empty text is found in any output, so waiting for it would wait for nothing.
        if (s.text.empty())
          throw failure{"a text that is not empty between the quotes"};
        s.what = script_step::kind::wait_text;
      } else {
        throw failure{"\"a line\" or a \"quoted text\" after \"prints\""};
      }
      end_of(c, "what it prints");
    } else if (w == "waits") {
      c.need("in", "\"in\" after \"waits\"");
      std::string_view call = c.word();
      // One to 32 characters of lower case, digits and underscore. `name` stays false after the
      // first misfit, so "msg-rcv" fails at its hyphen.
      bool name = !call.empty() && call.size() <= 32;
      for (char ch : call)
        name = name && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
      if (!name)
        throw failure{"the name of a system call after \"waits in\" (\"msgrcv\", \"semop\", \"read\")"};
      s.what = script_step::kind::wait_call;
      s.text = std::string(call);
      end_of(c, "the call's name");
    } else if (w == "ends") {
      s.what = script_step::kind::wait_end;
      end_of(c, "\"ends\"");
      // From here on a later "terminal N:" line may use this number again. An "expect terminal N
      // ends ..." line does not free it.
      ts.running[s.terminal] = false;
    } else {
      throw failure{"\"prints\", \"waits in\" or \"ends\" after the terminal's number"};
    }
    return s;
  }
  // Whatever is not a terminal is read as an object, so an unknown word after "until" is answered
  // with the list of objects.
  s.what = script_step::kind::wait_object;
  s.object = object_of(c);
  c.need("appears", "\"appears\" after the object");
  end_of(c, "\"appears\"");
  return s;
}

// Reads what follows "expect": a terminal's end or output, an object's absence, or an object's
// values. It checks the terminals' state but leaves it unchanged.
script_step expect_step(cursor &c, terminals &ts) {
  script_step s;
  if (c.take("terminal")) {
    s.terminal = terminal_of(c, "expect terminal");
    ts.used(s.terminal);
    std::string_view w = c.word();
    if (w == "ends") {
      if (c.take("with")) {
        c.need("status", "\"status\" after \"ends with\"");
        long n = 0;
        // An exit status reaches the parent process as eight bits, so nothing above 255 could ever
        // match.
        if (!c.whole(n, 255) || !c.at_break())
          throw failure{"an exit status from 0 to 255 after \"ends with status\""};
        s.what = script_step::kind::expect_status;
        s.number = static_cast<int>(n);
        end_of(c, "the status");
      } else if (c.take("by")) {
        c.need("signal", "\"signal\" after \"ends by\"");
        s.what = script_step::kind::expect_signal;
        s.number = signal_named(c.word());
        // No signal has the number 0, which leaves it free to mean that the name is unknown.
        if (s.number == 0)
          throw failure{"a signal's name or number after \"ends by signal\" (\"TERM\", \"SIGKILL\", \"9\")"};
        end_of(c, "the signal");
      } else {
        throw failure{"\"with status S\" or \"by signal SIG\" after \"ends\""};
      }
    } else if (w == "prints") {
      if (!c.quoted(s.text) || s.text.empty())
        throw failure{"a \"quoted text\" that is not empty after \"prints\""};
      s.what = script_step::kind::expect_text;
      end_of(c, "the text");
    } else {
      throw failure{"\"ends\" or \"prints\" after the terminal's number"};
    }
    return s;
  }
  if (c.take("no")) {
    s.what = script_step::kind::expect_absence;
    s.object = object_of(c);
    end_of(c, "the object");
    return s;
  }
  s.what = script_step::kind::expect_values;
  s.object = object_of(c);
  using k = object_ref::kind;
  switch (s.object.what) {
  case k::semaphore_set: {
    c.need("holds", "\"holds\" and the semaphores' values after the semaphore set");
    long v = 0;
    // whole() consumes nothing when a value is too large. In "holds 1 99999" the loop keeps 1 and
    // stops before 99999, and the test below then refuses the line because it is not at its end.
    while (c.whole(v, 32767) && c.at_break())
      s.values.push_back(v);
    if (s.values.empty() || !c.done())
      throw failure{"the semaphores' values after \"holds\": numbers from 0 to 32767, blank-separated"};
    return s;
  }
  case k::message_queue:
  case k::posix_queue: {
    c.need("holds", "\"holds N messages\" after the queue");
    long v = 0;
    if (!c.whole(v, 1000000) || !c.at_break())
      throw failure{"a number of messages after \"holds\""};
    // A lone count goes into the same list as a set's values, as its one element.
    s.values.push_back(v);
    if (!c.take("messages") && !c.take("message"))
      throw failure{"\"messages\" after the number"};
    end_of(c, "\"messages\"");
    return s;
  }
  case k::shared_memory: {
    c.need("has", "\"has N attachments\" after the shared memory segment");
    long v = 0;
    if (!c.whole(v, 1000000) || !c.at_break())
      throw failure{"a number of attachments after \"has\""};
    s.values.push_back(v);
    if (!c.take("attachments") && !c.take("attachment"))
      throw failure{"\"attachments\" after the number"};
    end_of(c, "\"attachments\"");
    return s;
  }
  case k::named_pipe:
    break;
  }
  // Reached by the named pipe alone, since the other cases return or throw. The switch has no
  // default, which lets the compiler point out a kind added later.
  throw failure{"\"expect no named pipe NAME\": a named pipe has no values to expect, only its absence"};
}

// One line's step; false for a line without one (blank, a comment, a
// setting, which goes into `out`).
bool read_line(std::string_view text, script &out, terminals &ts, bool &deadline_set, script_step &s) {
  cursor c(text);
  // done() must come first: it ensures that the peeked word has a first character. A '#' opens a
  // comment only as the first non-blank character; further on it belongs to the line.
  if (c.done() || c.peek()[0] == '#')
    return false;
  std::string_view first = c.word();
  if (first == "deadline") {
    // A flag is needed because out.deadline starts at 30, so its value cannot tell whether a line
    // has set it.
    if (deadline_set)
      throw failure{"one \"deadline\" line in a file: this is the second"};
    double seconds = 0;
    if (!seconds_of(c.word(), seconds) || seconds <= 0 || seconds > longest_deadline)
      throw failure{"a number of seconds, more than 0 and at most 3600, after \"deadline\""};
    (void)(c.take("seconds") || c.take("second"));
    end_of(c, "the deadline");
    out.deadline = seconds;
    deadline_set = true;
    return false;
  }
  if (first == "directory") {
    // An empty path is refused below, so an empty string here means that no such line has come
    // yet.
    if (!out.directory.empty())
      throw failure{"one \"directory\" line in a file: this is the second"};
    if (!out.steps.empty())
      throw failure{"the \"directory\" line before the first step, as every command runs there"};
    std::string dir;
    // Without quotes the path is the whole remainder, inner blanks included: both forms of my dir
    // give the same path.
    if (!c.quoted(dir))
      dir = std::string(c.rest());
    if (dir.empty())
      throw failure{"the directory's path after \"directory\""};
    end_of(c, "the directory");
    out.directory = dir;
    return false;
  }
  if (first == "terminal") {
    s.terminal = terminal_of(c, "terminal");
    if (!c.colon())
      throw failure{"a colon after the terminal's number (\"terminal 1: ./server\")"};
    // The command goes to split_words with its quotes intact. It answers with either the words or
    // a reason, and the reason is already phrased as something expected.
    auto words = split_words(c.rest());
    if (auto *why = std::get_if<std::string>(&words))
      throw failure{*why};
    s.argv = std::get<std::vector<std::string>>(words);
    if (s.argv.empty())
      throw failure{"a command after \"terminal " + std::to_string(s.terminal) + ":\""};
    // A terminal with no entry or with false is free. Marking it as running comes after this test,
    // or the first command would be refused as well.
    if (ts.running.count(s.terminal) && ts.running[s.terminal])
      throw failure{"a free terminal: terminal " + std::to_string(s.terminal) +
                    " has a command that may still run (\"wait until terminal " + std::to_string(s.terminal) +
                    " ends\" first, or use another number)"};
    ts.running[s.terminal] = true;
    s.what = script_step::kind::start;
    return true;
  }
  if (first == "wait") {
    s = wait_step(c, ts);
    return true;
  }
  if (first == "type") {
    c.need("into", "\"into terminal N:\" after \"type\"");
    c.need("terminal", "\"terminal N:\" after \"type into\"");
    s.terminal = terminal_of(c, "type into terminal");
    ts.used(s.terminal);
    if (!c.colon())
      throw failure{"a colon after the terminal's number, then the line to type"};
    s.what = script_step::kind::type;
    // Quotes are kept as typed characters. Nothing after the colon is accepted too and gives an
    // empty line to type.
    s.text = std::string(c.rest());
    return true;
  }
  if (first == "signal") {
    c.need("terminal", "\"terminal N SIG\" after \"signal\"");
    s.terminal = terminal_of(c, "signal terminal");
    ts.used(s.terminal);
    s.number = signal_named(c.word());
    if (s.number == 0)
      throw failure{"a signal's name or number after the terminal's number (\"TERM\", \"SIGINT\", \"9\")"};
    end_of(c, "the signal");
    s.what = script_step::kind::signal;
    return true;
  }
  if (first == "expect") {
    s = expect_step(c, ts);
    return true;
  }
  throw failure{"a step: \"terminal N: COMMAND\", \"wait ...\", \"type into terminal N: LINE\", \"signal terminal N "
                "SIG\", \"expect ...\", \"deadline N\", \"directory PATH\" or a # comment"};
}

} // namespace

// Names are matched in upper case only, so "term" gives 0.
int signal_named(std::string_view name) {
  if (name.empty() || name.size() > 12)
    return 0;
  if (name[0] >= '0' && name[0] <= '9') {
    int n = 0;
    // A word that starts with a digit must be digits throughout: "9x" gives 0 and is not tried as
    // a name.
    for (char c : name) {
      if (c < '0' || c > '9')
        return 0;
      n = n * 10 + (c - '0');
    }
    // NSIG is one more than the highest signal number, so it is itself out of range.
    return n >= 1 && n < NSIG ? n : 0;
  }
  if (name.substr(0, 3) == "SIG")
    name.remove_prefix(3);
  // The search ends below the real-time signals, which can therefore be given by number only.
  // sigabbrev_np returns null for a number without a signal, hence the test before the comparison.
  for (int sig = 1; sig < SIGRTMIN; sig++) {
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev && name == abbrev)
      return sig;
  }
  return 0;
}

std::variant<std::vector<std::string>, std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    while (at < command.size() && (command[at] == ' ' || command[at] == '\t'))
      at++;
    if (at == command.size())
      return words;
    std::string word;
    // A word ends at a blank outside quotes, and quoted pieces join what touches them: x'y'z is
    // the one word xyz. A pair of quotes with nothing inside still makes a word, an empty one.
    while (at < command.size() && command[at] != ' ' && command[at] != '\t') {
      char q = command[at];
      if (q == '\'' || q == '"') {
        size_t close = at + 1;
        // Inside double quotes a backslash before a quote or another backslash is stepped over, so
        // the loop's own test does not take the escaped quote for the closing one. Inside single
        // quotes a backslash is an ordinary character.
        for (; close < command.size() && command[close] != q; close++) {
          if (q == '"' && command[close] == '\\' && close + 1 < command.size() &&
              (command[close + 1] == '"' || command[close + 1] == '\\'))
            close++;
          word += command[close];
        }
        if (close >= command.size())
          return std::string("a closing ") + (q == '"' ? "double" : "single") + " quote in the command";
        at = close + 1;
      } else {
        word += q;
        at++;
      }
    }
    words.push_back(word);
  }
}

std::variant<script, script_error> read_script(std::string_view bytes) {
  script out;
  terminals ts;
  bool deadline_set = false;
  int number = 0;
  try {
    size_t at = 0;
    while (at < bytes.size()) {
      number++;
      // The last line may lack its newline. A newline at the very end does not open another line,
      // so "# nothing\n\n" counts two.
      size_t end = bytes.find('\n', at);
      std::string_view text = bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? bytes.size() : end + 1;
      // Lines ending in CR LF read the same as those ending in LF, and the carriage return does
      // not count towards the length.
      if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
      if (text.size() > longest_line)
        throw failure{"a line of at most 4096 bytes"};
      if (text.find('\0') != std::string_view::npos)
        throw failure{"text, not a NUL byte"};
      script_step s;
      if (!read_line(text, out, ts, deadline_set, s))
        continue;
      // Tested after the line is read, so that comments, blank lines and settings do not count as
      // steps.
      if (out.steps.size() == most_steps)
        throw failure{"at most 1000 steps in a file"};
      s.line = number;
      // A step was read from this line, so there is a non-blank character to find.
      size_t hash = text.find_first_not_of(" \t");
      s.said = std::string(text.substr(hash));
      while (!s.said.empty() && (s.said.back() == ' ' || s.said.back() == '\t'))
        s.said.pop_back();
      out.steps.push_back(std::move(s));
    }
  } catch (const failure &f) {
    return script_error{number, f.expected};
  }
  if (out.steps.empty())
    return script_error{number < 1 ? 1 : number, "a command to run: a line \"terminal 1: COMMAND\""};
  // The deadline line may stand below a wait, so this can be judged only once the whole file is
  // read. A wait equal to the deadline is refused too: with the default, 30 seconds fails and 29
  // passes.
  for (const auto &s : out.steps)
    if (s.what == script_step::kind::wait_seconds && s.seconds >= out.deadline)
      return script_error{s.line, "a wait shorter than the file's deadline of " +
                                      std::to_string(static_cast<int>(out.deadline)) +
                                      " s (\"deadline N\" sets a longer one)"};
  return out;
}

// `line` in these steps and errors is the command's place in the list, from 1, and the same number
// names its terminal.
std::variant<script, script_error> script_of_commands(const std::vector<std::string> &commands) {
  script out;
  int n = 0;
  for (const auto &command : commands) {
    n++;
    if (n > most_terminals)
      return script_error{n, "at most 64 commands"};
    auto words = split_words(command);
    if (auto *why = std::get_if<std::string>(&words))
      return script_error{n, *why};
    script_step s;
    s.what = script_step::kind::start;
    s.line = n;
    s.terminal = n;
    s.argv = std::get<std::vector<std::string>>(words);
    s.said = "terminal " + std::to_string(n) + ": " + command;
    if (s.argv.empty())
      return script_error{n, "a command, not an empty one"};
    out.steps.push_back(s);
  }
  // The waits follow after all the starts, so the commands can run side by side. Two commands give
  // start 1, start 2, end 1, end 2.
  for (int t = 1; t <= n; t++) {
    script_step s;
    s.what = script_step::kind::wait_end;
    s.line = t;
    s.terminal = t;
    s.said = "wait until terminal " + std::to_string(t) + " ends";
    out.steps.push_back(s);
  }
  return out;
}
