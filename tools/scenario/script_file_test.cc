// The scenario file reader alone, fed bytes: files it refuses (each kind of
// mistake, with its line and what was expected there) and files it
// accepts (the steps they give).

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "script_file.h"

namespace {

using namespace std::string_view_literals;

// One row of the table below. `what` also becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores. `file` is a string_view because one row has a NUL
// byte inside it.
struct refused {
  const char *what; // the mistake
  std::string_view file;
  int line;
  const char *expected; // a piece of the reason
};

const refused refusals[] = {
    {"an_empty_file", "", 1, "a command to run"},
    {"comments_only", "# nothing\n\n", 2, "a command to run"},
    {"an_unknown_first_word", "terminal 1: ./a\nstart ./b\n", 2, "a step:"},
    {"a_terminal_without_a_colon", "terminal 1 ./server\n", 1, "a colon after the terminal's number"},
    {"a_terminal_without_a_number", "terminal one: ./server\n", 1, "a terminal's number from 1 to 64"},
    {"terminal_zero", "terminal 0: ./server\n", 1, "a terminal's number from 1 to 64"},
    {"a_terminal_too_far", "terminal 65: ./server\n", 1, "a terminal's number from 1 to 64"},
    {"a_terminal_with_no_command", "terminal 1:   \n", 1, "a command after \"terminal 1:\""},
    {"an_unclosed_quote", "terminal 1: ./client \"hello\n", 1, "a closing double quote"},
    {"an_unclosed_single_quote", "terminal 1: ./client 'hello\n", 1, "a closing single quote"},
    {"a_busy_terminal", "terminal 1: ./a\nterminal 1: ./b\n", 2, "a free terminal"},
    {"a_wait_on_a_terminal_without_command", "terminal 1: ./a\nwait until terminal 2 ends\n", 2,
     "terminal 2 has none yet"},
    {"a_signal_before_any_command", "signal terminal 1 TERM\nterminal 1: ./a\n", 1, "terminal 1 has none yet"},
    {"wait_without_until", "terminal 1: ./a\nwait for terminal 1\n", 2, "\"until\", or a number of seconds"},
    {"wait_seconds_without_unit", "terminal 1: ./a\nwait 2\n", 2, "\"seconds\" after the number"},
    {"wait_zero_seconds", "terminal 1: ./a\nwait 0 seconds\n", 2, "a number of seconds"},
    {"wait_past_the_deadline", "terminal 1: ./a\nwait 40 seconds\n", 2, "shorter than the file's deadline of 30"},
    {"an_unknown_wait", "terminal 1: ./a\nwait until terminal 1 sleeps\n", 2, "\"prints\", \"waits in\" or \"ends\""},
    {"prints_neither_line_nor_text", "terminal 1: ./a\nwait until terminal 1 prints hello\n", 2,
     "\"a line\" or a \"quoted text\""},
    {"an_unclosed_text", "terminal 1: ./a\nwait until terminal 1 prints \"hello\n", 2,
     "\"a line\" or a \"quoted text\""},
    {"an_empty_text", "terminal 1: ./a\nwait until terminal 1 prints \"\"\n", 2, "not empty"},
    {"a_bad_call_name", "terminal 1: ./a\nwait until terminal 1 waits in msg-rcv\n", 2, "the name of a system call"},
    {"words_after_ends", "terminal 1: ./a\nwait until terminal 1 ends now\n", 2, "the end of the line"},
    {"an_unknown_object", "terminal 1: ./a\nwait until a pipe appears\n", 2, "an object:"},
    {"an_object_without_appears", "terminal 1: ./a\nwait until a message queue exists\n", 2, "\"appears\""},
    {"a_bad_key", "terminal 1: ./a\nwait until a message queue with key seventy appears\n", 2, "a key after"},
    {"a_posix_queue_without_slash", "terminal 1: ./a\nwait until a posix queue jobs appears\n", 2,
     "a slash, then a name"},
    {"an_unknown_signal", "terminal 1: ./a\nsignal terminal 1 TERMINATE\n", 2, "a signal's name or number"},
    {"a_signal_number_too_high", "terminal 1: ./a\nsignal terminal 1 100\n", 2, "a signal's name or number"},
    {"a_status_too_high", "terminal 1: ./a\nexpect terminal 1 ends with status 256\n", 2, "from 0 to 255"},
    {"a_status_not_a_number", "terminal 1: ./a\nexpect terminal 1 ends with status zero\n", 2, "from 0 to 255"},
    {"ends_with_neither", "terminal 1: ./a\nexpect terminal 1 ends well\n", 2, "\"with status S\" or \"by signal"},
    {"expect_prints_unquoted", "terminal 1: ./a\nexpect terminal 1 prints hello\n", 2, "a \"quoted text\""},
    {"semaphore_values_missing", "terminal 1: ./a\nexpect the semaphore set holds\n", 2, "the semaphores' values"},
    {"semaphore_value_too_big", "terminal 1: ./a\nexpect the semaphore set holds 1 99999\n", 2,
     "the semaphores' values"},
    {"queue_without_messages", "terminal 1: ./a\nexpect the message queue holds 2\n", 2, "\"messages\""},
    {"segment_without_has", "terminal 1: ./a\nexpect the shared memory segment holds 1\n", 2, "\"has N attachments\""},
    {"named_pipe_values", "terminal 1: ./a\nexpect the named pipe fifo holds 1\n", 2, "only its absence"},
    {"type_without_colon", "terminal 1: ./a\ntype into terminal 1 hello\n", 2, "a colon after the terminal's number"},
    {"two_deadlines", "deadline 5\ndeadline 6\nterminal 1: ./a\n", 2, "one \"deadline\" line"},
    {"a_deadline_of_nothing", "deadline soon\nterminal 1: ./a\n", 1, "a number of seconds"},
    {"a_deadline_too_long", "deadline 9999\nterminal 1: ./a\n", 1, "at most 3600"},
    {"a_directory_after_a_step", "terminal 1: ./a\ndirectory /tmp\n", 2, "before the first step"},
    {"a_nul_byte", "terminal 1: ./a\nwait until terminal 1 ends\0\n"sv, 2, "not a NUL byte"},
};

// Holds nothing of its own; it ties the table's row type to the parameterized test.
class refused_file : public testing::TestWithParam<refused> {};

// Runs once per row and checks that the file is refused, at the right line and for the right
// reason.
TEST_P(refused_file, gives_its_line_and_what_was_expected) {
  const refused &r = GetParam();
  auto got = read_script(r.file);
  // An ASSERT, because std::get below would throw if the file had been accepted.
  ASSERT_TRUE(std::holds_alternative<script_error>(got)) << r.what << ": the file is accepted";
  const auto &e = std::get<script_error>(got);
  EXPECT_EQ(e.line, r.line) << r.what << ": " << e.expected;
  // Looks for a piece of the reason, so the rest of the wording can change without breaking the
  // row.
  EXPECT_NE(e.expected.find(r.expected), std::string::npos)
      << r.what << ": the reason is \"" << e.expected << "\", not one with \"" << r.expected << "\"";
}

// Names each case after its mistake instead of its index, so a failing row can be told from the
// test's name.
INSTANTIATE_TEST_SUITE_P(each_mistake, refused_file, testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.what); });

// Reads a file that should be accepted. GoogleTest's ASSERT macros need a void function, so a
// refusal is recorded with ADD_FAILURE and an empty script is returned. Tests that index the steps
// therefore assert their number first.
script accepted(const std::string &bytes) {
  auto got = read_script(bytes);
  if (auto *e = std::get_if<script_error>(&got))
    ADD_FAILURE() << "refused at line " << e->line << ": expected " << e->expected;
  return std::holds_alternative<script>(got) ? std::get<script>(got) : script{};
}

using kind = script_step::kind;

TEST(accepted_file, the_manual_pages_example_gives_its_steps_in_order) {
  script s = accepted("# a client and a server over a message queue\n"
                      "terminal 1: ./server\n"
                      "wait until terminal 1 waits in msgrcv\n"
                      "terminal 2: ./client hello\n"
                      "wait until terminal 2 ends\n"
                      "signal terminal 1 TERM\n"
                      "expect terminal 1 ends with status 0\n");
  // Seven lines give six steps, since the comment gives none. This must stop the test when it
  // fails, as the lines below index the steps.
  ASSERT_EQ(s.steps.size(), 6U);
  std::vector<kind> kinds;
  for (const auto &st : s.steps)
    kinds.push_back(st.what);
  EXPECT_EQ(kinds, (std::vector<kind>{kind::start, kind::wait_call, kind::start, kind::wait_end, kind::signal,
                                      kind::expect_status}));
  EXPECT_EQ(s.steps[0].argv, (std::vector<std::string>{"./server"}));
  EXPECT_EQ(s.steps[0].line, 2);
  EXPECT_EQ(s.steps[1].text, "msgrcv");
  EXPECT_EQ(s.steps[2].argv, (std::vector<std::string>{"./client", "hello"}));
  EXPECT_EQ(s.steps[2].terminal, 2);
  EXPECT_EQ(s.steps[4].number, SIGTERM);
  EXPECT_EQ(s.steps[5].number, 0);
  EXPECT_EQ(s.steps[5].said, "expect terminal 1 ends with status 0");
  // No deadline line in the file, so the default stays.
  EXPECT_EQ(s.deadline, 30);
}

// The complete example of the manual page, as the page shows it.
TEST(accepted_file, the_manual_pages_complete_example) {
  // Read from the source tree at run time, so the test follows the page: an example there that the
  // reader would refuse fails here.
  std::ifstream in(std::string(LAB_SOURCE_DIR) + "/tools/scenario.1");
  std::stringstream page;
  page << in.rdbuf();
  std::string text = page.str();
  // .EX and .EE are the roff macros around an example. The search starts from the heading's text,
  // as the page may have other examples before it.
  size_t from = text.find(".EX\n", text.find("A complete example"));
  size_t to = text.find(".EE\n", from);
  // Must hold before the substr below, whose arithmetic needs both positions.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "the page has its complete example";
  // Skips the four characters of ".EX" and its newline, and stops right before ".EE".
  std::string file = text.substr(from + 4, to - from - 4);
  // The test reads the page's raw source, while a person sees it formatted. A backslash would make
  // the two differ.
  ASSERT_EQ(file.find('\\'), std::string::npos) << "the example has no roff escapes to read:\n" << file;
  script s = accepted(file);
  EXPECT_EQ(s.deadline, 10);
  // A lower bound, so that the page's example can grow without a change here.
  EXPECT_GE(s.steps.size(), 9U) << file;
}

// One file that goes through the steps and spellings the manual's example leaves out: optional
// articles, singular and plural units, both forms of a name, and keys in decimal, in hexadecimal
// and as a word. The first line ends in CR LF and the others in LF.
TEST(accepted_file, settings_and_every_other_step) {
  script s = accepted("deadline 2.5 seconds\r\n"
                      "directory \"my dir\"\n"
                      "terminal 3: ./a 'two words' \"say \\\"hi\\\"\" x'y'z\n"
                      "wait until terminal 3 prints a line\n"
                      "wait until terminal 3 prints \"ready # now\"\n"
                      "type into terminal 3:  hello there \n"
                      "wait 0.5 seconds\n"
                      "wait until a semaphore set with key 0x4B appears\n"
                      "wait until the shared memory segment with key private appears\n"
                      "wait until a named pipe fifo appears\n"
                      "wait until a posix queue /jobs appears\n"
                      "expect the semaphore set with key 75 holds 2 3 4\n"
                      "expect the message queue holds 1 message\n"
                      "expect a shared memory segment with key 12 has 2 attachments\n"
                      "expect the posix queue /jobs holds 0 messages\n"
                      "expect no message queue with key 0\n"
                      "expect no named pipe \"my fifo\"\n"
                      "expect terminal 3 prints \"ready\"\n"
                      "signal terminal 3 SIGKILL\n"
                      "expect terminal 3 ends by signal 9\n");
  EXPECT_EQ(s.deadline, 2.5);
  EXPECT_EQ(s.directory, "my dir");
  // Twenty lines, of which the deadline and the directory are settings and give no step. The
  // indexes below count from the "terminal 3" line as 0.
  ASSERT_EQ(s.steps.size(), 18U);
  // Shows the three ways to quote: single quotes around a blank, escaped double quotes inside
  // double ones, and quotes in the middle of a word, which join its pieces.
  EXPECT_EQ(s.steps[0].argv, (std::vector<std::string>{"./a", "two words", "say \"hi\"", "xyz"}));
  EXPECT_EQ(s.steps[1].what, kind::wait_line);
  // A '#' inside the text is kept, as it is not the first character of the line.
  EXPECT_EQ(s.steps[2].text, "ready # now");
  // The blanks after the colon and at the end of the line are dropped; the one between the words
  // stays.
  EXPECT_EQ(s.steps[3].text, "hello there");
  EXPECT_EQ(s.steps[4].seconds, 0.5);
  EXPECT_EQ(s.steps[5].object.key, object_ref::key_is::given);
  // 0x4B is 4 * 16 + 11 = 75, with the digit B in upper case.
  EXPECT_EQ(s.steps[5].object.key_value, 75);
  EXPECT_EQ(s.steps[6].object.what, object_ref::kind::shared_memory);
  EXPECT_EQ(s.steps[6].object.key, object_ref::key_is::private_key);
  EXPECT_EQ(s.steps[7].object.name, "fifo");
  EXPECT_EQ(s.steps[8].object.name, "/jobs");
  EXPECT_EQ(s.steps[9].values, (std::vector<long>{2, 3, 4}));
  // The line names no key, which must stay distinct from a private or a given one.
  EXPECT_EQ(s.steps[10].object.key, object_ref::key_is::any);
  EXPECT_EQ(s.steps[10].values, (std::vector<long>{1}));
  EXPECT_EQ(s.steps[11].values, (std::vector<long>{2}));
  EXPECT_EQ(s.steps[13].what, kind::expect_absence);
  // The key was written as 0, which is IPC_PRIVATE, so it comes out as private and not as given.
  EXPECT_EQ(s.steps[13].object.key, object_ref::key_is::private_key);
  EXPECT_EQ(s.steps[14].object.name, "my fifo");
  EXPECT_EQ(s.steps[16].number, SIGKILL);
  // This line gives the number 9 and the one before it the name SIGKILL; both must end as the same
  // number.
  EXPECT_EQ(s.steps[17].number, SIGKILL);
}

// The counterpart of a_busy_terminal in the table: the wait between the two commands is what makes
// the second acceptable.
TEST(accepted_file, a_terminal_is_free_again_once_its_command_has_ended) {
  script s = accepted("terminal 1: ./a\nwait until terminal 1 ends\nterminal 1: ./b\n");
  ASSERT_EQ(s.steps.size(), 3U);
  EXPECT_EQ(s.steps[2].argv, (std::vector<std::string>{"./b"}));
}

// The command's second word starts with '#' and is passed on. The second line, where '#' comes
// first after the blanks, gives no step.
TEST(accepted_file, a_hash_inside_a_command_is_a_word_not_a_comment) {
  script s = accepted("terminal 1: ./a #1\n  # a comment, indented\n");
  ASSERT_EQ(s.steps.size(), 1U);
  EXPECT_EQ(s.steps[0].argv, (std::vector<std::string>{"./a", "#1"}));
}

TEST(commands, each_runs_in_its_own_terminal_and_is_waited_on_to_its_end) {
  auto got = script_of_commands({"./server", "./client 'a b'"});
  ASSERT_TRUE(std::holds_alternative<script>(got));
  const auto &s = std::get<script>(got);
  // Two starts and then two waits: steps 0 and 1 start terminals 1 and 2, steps 2 and 3 wait for
  // them in the same order.
  ASSERT_EQ(s.steps.size(), 4U);
  EXPECT_EQ(s.steps[1].argv, (std::vector<std::string>{"./client", "a b"}));
  EXPECT_EQ(s.steps[1].terminal, 2);
  EXPECT_EQ(s.steps[2].what, kind::wait_end);
  EXPECT_EQ(s.steps[3].terminal, 2);
  // The first command is good and the second has an open quote, so the error's line must be the
  // place of the second command, 2.
  auto bad = script_of_commands({"./a", "./b 'oops"});
  ASSERT_TRUE(std::holds_alternative<script_error>(bad));
  EXPECT_EQ(std::get<script_error>(bad).line, 2);
}

// Also covers what gives 0: lower case, the number 0 itself, and an empty name.
TEST(signals, by_name_with_or_without_sig_and_by_number) {
  EXPECT_EQ(signal_named("TERM"), SIGTERM);
  EXPECT_EQ(signal_named("SIGHUP"), SIGHUP);
  EXPECT_EQ(signal_named("2"), SIGINT);
  EXPECT_EQ(signal_named("term"), 0);
  EXPECT_EQ(signal_named("0"), 0);
  EXPECT_EQ(signal_named(""), 0);
}

} // namespace
