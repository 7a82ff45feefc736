// The model alone, fed events as the sources post them: what each kind
// changes, and what it leaves alone.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"

namespace {

// Feeds hand-made events to apply and compares the resulting model, with no real process or kernel
// object behind them. Small builders fill in the common fields, and each test then sets the ones
// it is about. The object tests look at `now`, `shown` and `every`; the process tests look at the
// entries and at what a repeated or unknown event leaves alone. Two parameterized suites run one
// body over a table, for the call a process sleeps in and for each type of object. Every test
// starts from a fresh model, and the order of its apply calls is part of what it checks.
event change(const char *object, std::vector<long> values) {
  event e;
  e.what = event::kind::object_change;
  e.object = object;
  e.id = 3;
  e.mode = 0600;
  e.values = std::move(values);
  return e;
}

// Keeps id 3 from change(), so it names the same object as the changes before it.
event gone(const char *object) {
  event e = change(object, {});
  e.gone = true;
  return e;
}

// The fixed time 1.5 is what the tests expect back as a start, an end or a line's arrival; a test
// that needs a later moment sets `t` itself.
event about(event::kind what, pid_t pid) {
  event e;
  e.what = what;
  e.pid = pid;
  e.t = 1.5;
  return e;
}

TEST(model_objects, each_change_is_the_objects_state_and_one_state_shown) {
  scenario_model m;
  event made = change("sem", {0, 0, 0});
  made.made = true;
  // Four states in turn: all zeros, 2 3 4, 0 3 4, then no set at all.
  for (const event &e : {made, change("sem", {2, 3, 4}), change("sem", {0, 3, 4}), gone("sem")}) {
    apply(m, e);
    if (e.gone) {
      EXPECT_FALSE(m.objects.now.sem.has_value()) << "removed";
      continue;
    }
    ASSERT_TRUE(m.objects.now.sem.has_value());
    EXPECT_EQ(m.objects.now.sem->id, 3);
    EXPECT_EQ(std::vector<long>(m.objects.now.sem->values.begin(), m.objects.now.sem->values.end()), e.values);
  }
  // The removal counts too: its state, with no set in it, is the fourth.
  EXPECT_EQ(m.objects.shown.size(), 4u) << "every change is a state the kernel lane showed";
  // By now the set has changed again and been removed, so 2 3 4 can only be found among the states
  // shown.
  EXPECT_TRUE(set_was(m.objects, {2, 3, 4}));
  EXPECT_FALSE(set_was(m.objects, {1, 1, 1})) << "a state no event told";
}

TEST(model_objects, a_segment_off_the_key_lives_until_its_last_detach) {
  scenario_model m;
  apply(m, change("shm", {2}));
  event off = change("shm", {1});
  // The model copies `off_key` into `removed`; it doesn't read `left_key`, which is set as it
  // would be at the moment the key is lost.
  off.off_key = off.left_key = true;
  apply(m, off);
  ASSERT_TRUE(m.objects.now.shm.has_value());
  EXPECT_TRUE(m.objects.now.shm->removed);
  EXPECT_EQ(m.objects.now.shm->attached, 1u);
  apply(m, gone("shm"));
  EXPECT_FALSE(m.objects.now.shm.has_value());
}

TEST(model_objects, a_fifo_is_a_named_pipe_only_with_its_type_bits) {
  scenario_model m;
  event pipe = change("fifo", {0755});
  // change() gives mode 0600 with no type bits, which the model wouldn't take for a pipe.
  pipe.mode = S_IFIFO | 0755;
  apply(m, pipe);
  ASSERT_TRUE(m.objects.now.fifo.has_value());
  EXPECT_EQ(*m.objects.now.fifo, (named_pipe{true, 0755}));
  event file = change("fifo", {0});
  file.mode = 0;
  apply(m, file);
  // The optional still holds a value, a default one, because only a gone event empties it; that is
  // why it can be dereferenced here.
  EXPECT_EQ(*m.objects.now.fifo, named_pipe{}) << "something else is called fifo";
}

TEST(model_objects, a_file_the_runner_looks_at_is_no_kernel_object) {
  scenario_model m;
  // "source" gets no name from object_name and no branch in apply_change, so the event leaves
  // `every`, `now` and `shown` alike untouched.
  apply(m, change("source", {20000}));
  EXPECT_EQ(m.objects.now, kernel_objects{});
  EXPECT_TRUE(m.objects.shown.empty());
}

// The runner's start of a program, as start() posts it.
event start_of(pid_t pid, const char *name) {
  event e = about(event::kind::started, pid);
  e.label = e.lane = e.program = name;
  // The command as typed; the model takes the process's name from `program`, so the tests expect
  // "gate1" and not "./gate1".
  e.text = std::string("./") + name;
  e.terminal = "/dev/pts/7";
  e.nice = 19;
  e.traced = true;
  return e;
}

TEST(model_processes, a_start_is_the_runners_child_in_a_group_and_on_a_terminal_of_its_own) {
  scenario_model m;
  // Must be set before the first start, which copies it as the parent's pid.
  m.runner = 42;
  apply(m, start_of(100, "gate1"));
  event in_group = start_of(101, "sigself");
  // In a start, the peer is the group to join; left at 0, as in the first start, the process leads
  // its own.
  in_group.peer = 100;
  in_group.traced = false;
  apply(m, in_group);
  apply(m, in_group); // a start told twice is one process
  ASSERT_EQ(m.processes.size(), 2u);
  const process &p = m.processes[0];
  EXPECT_EQ(p.pid, 100);
  EXPECT_EQ(p.leader, 100);
  EXPECT_EQ(p.group, 100) << "a process group of its own";
  EXPECT_EQ(p.ppid, 42) << "the runner's child";
  EXPECT_EQ(p.name, "gate1");
  EXPECT_EQ(p.label, "gate1");
  EXPECT_EQ(p.lane, "gate1");
  EXPECT_EQ(p.terminal, "/dev/pts/7");
  EXPECT_EQ(p.nice, 19);
  EXPECT_EQ(p.start_time, 1.5);
  EXPECT_TRUE(p.started);
  EXPECT_TRUE(p.traced);
  EXPECT_FALSE(p.ended);
  EXPECT_EQ(m.processes[1].group, 100) << "started in the group the event names";
  EXPECT_FALSE(m.processes[1].traced);
  // Compares addresses: the lookup returns the entry itself, not a copy.
  EXPECT_EQ(find_process(m, 101), &m.processes[1]);
}

TEST(model_processes, a_start_that_failed_is_an_entry_that_has_ended_and_no_pid) {
  scenario_model m;
  // Pid 0 matches no entry, so a failed start is added each time it is told, unlike a start that
  // worked.
  event failed = about(event::kind::start_failed, 0);
  failed.label = failed.lane = "gate2";
  apply(m, failed);
  ASSERT_EQ(m.processes.size(), 1u);
  const process &p = m.processes[0];
  EXPECT_EQ(p.label, "gate2");
  EXPECT_TRUE(p.started);
  EXPECT_TRUE(p.ended) << "counts as ended, so that nothing waits for it";
  EXPECT_FALSE(p.status_known);
  EXPECT_EQ(p.end_time, 1.5);
  // The model leaves its own -1 in place and doesn't take over the event's 0.
  EXPECT_LT(p.pid, 0);
  EXPECT_EQ(find_process(m, 0), nullptr);
  // A second start that fails is a second entry.
  apply(m, failed);
  EXPECT_EQ(m.processes.size(), 2u);
}

TEST(model_processes, a_traced_process_met_unseen_runs_on_its_own_in_the_runners_lane) {
  scenario_model m;
  apply(m, start_of(100, "master"));
  event found = about(event::kind::found, 300);
  found.lane = "[runner]";
  found.label = "pid 300";
  found.traced = true;
  apply(m, found);
  apply(m, found);
  ASSERT_EQ(m.processes.size(), 2u) << "met twice, one process";
  const process &p = m.processes[1];
  EXPECT_EQ(p.pid, 300);
  EXPECT_EQ(p.label, "pid 300");
  EXPECT_EQ(p.name, "pid 300");
  EXPECT_EQ(p.lane, "[runner]");
  EXPECT_TRUE(p.traced);
  EXPECT_FALSE(p.started);
  // A found process copies nothing from the other entries, even with "master" already in the
  // model.
  EXPECT_EQ(p.terminal, "") << "no one's terminal: its parent is not known";
  EXPECT_EQ(p.ppid, 0);
}

// The call a process sleeps in, after each of a source's events in turn.
struct sleep_case {
  const char *name;
  std::vector<std::pair<event::kind, const char *>> told; // each event, with its call
  const char *now_in;
};

// googletest finds this by its name and prints a failing case with it; otherwise it would show the
// struct's raw bytes.
void PrintTo(const sleep_case &c, std::ostream *os) { *os << c.name; }

class model_sleeps : public ::testing::TestWithParam<sleep_case> {};

TEST_P(model_sleeps, the_call_it_sleeps_in_is_the_last_one_told) {
  scenario_model m;
  // Pid 100 has to be known first: an event about an unknown pid is dropped, and there would be no
  // entry to read below.
  apply(m, start_of(100, "gate1"));
  for (const auto &[what, call] : GetParam().told) {
    event e = about(what, 100);
    e.call = call;
    apply(m, e);
  }
  EXPECT_EQ(m.processes[0].now_in, GetParam().now_in);
}

// An empty call in a seen_asleep means awake. The last argument names each case by its own text,
// which googletest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    model, model_sleeps,
    ::testing::Values(
        sleep_case{"waits", {{event::kind::waits_in, "semop"}}, "semop"},
        sleep_case{"its_wait_ends", {{event::kind::waits_in, "semop"}, {event::kind::wait_ends, "semop"}}, ""},
        // Sampled: the look that finds it awake, and asleep in the same call
        // again, tells no waits_in.
        sleep_case{"seen_awake", {{event::kind::waits_in, "msgrcv"}, {event::kind::seen_asleep, ""}}, ""},
        sleep_case{
            "seen_asleep_again",
            {{event::kind::waits_in, "msgrcv"}, {event::kind::seen_asleep, ""}, {event::kind::seen_asleep, "msgrcv"}},
            "msgrcv"},
        sleep_case{"a_line_changes_nothing", {{event::kind::waits_in, "open"}, {event::kind::line, ""}}, "open"}),
    [](const auto &info) { return std::string(info.param.name); });

// Process 100 ends with its status unknown and gets it later; process 200 is collected without an
// end, which must change nothing.
TEST(model_processes, a_status_collected_after_an_unknown_end_is_known_and_no_other_end_changes) {
  scenario_model m;
  apply(m, start_of(100, "runpair"));
  apply(m, start_of(200, "master"));
  event unknown = about(event::kind::ended, 100);
  unknown.status_known = false;
  apply(m, unknown);
  event later = about(event::kind::collected, 100);
  // Differs from the end's 1.5, so that an `end_time` overwritten by the collection would show.
  later.t = 3;
  // In wait's encoding 0x100 is an exit with code 1, and the 9 tried below is a death by signal 9.
  later.status = 0x100;
  apply(m, later);
  EXPECT_TRUE(m.processes[0].status_known);
  EXPECT_EQ(m.processes[0].status, 0x100);
  EXPECT_EQ(m.processes[0].end_time, 1.5) << "it ended when its end was told";
  event again = later;
  again.status = 9;
  apply(m, again);
  EXPECT_EQ(m.processes[0].status, 0x100) << "a known status stands";
  // Collected before any end was told: its end is the ended event's to tell.
  later.pid = 200;
  apply(m, later);
  EXPECT_FALSE(m.processes[1].ended);
  EXPECT_FALSE(m.processes[1].status_known);
}

// Every kernel object, whatever its key or name, is in `every` by its name,
// as the last change left it; key 75's are in `now` too, and the others
// nowhere else.
struct any_case {
  const char *what;
  const char *object;
  const char *text; // a POSIX queue's name, a named pipe's, a pipe's
  const char *name; // its name in `every`
  int key;
  bool in_now; // also in the lab's own objects under key 75
};

// The System V names end in 3 because change() sets that id. Key 75 alone doesn't put an object in
// `now`: the POSIX queue, the pipe and the fifo "p1" all carry it and stay out, the first two by
// type and the last by its name.
const any_case any_cases[] = {
    {"a_set_under_key_75", "sem", "", "sem 3", 75, true},
    {"a_set_under_another_key", "sem", "", "sem 3", 1234, false},
    {"a_segment_under_ipc_private", "shm", "", "shm 3", 0, false},
    {"a_queue_under_another_key", "msg", "", "msg 3", 77, false},
    {"a_posix_queue", "mq", "/jobs", "mq /jobs", 75, false},
    {"the_labs_named_pipe", "fifo", "", "fifo fifo", 75, true},
    {"a_named_pipe_of_a_files", "fifo", "p1", "fifo p1", 75, false},
    {"a_pipe", "pipe", "pipe:[4242]", "pipe pipe:[4242]", 75, false},
};

class model_any_object : public testing::TestWithParam<any_case> {};

TEST_P(model_any_object, is_in_the_model_by_its_name_until_it_is_gone) {
  const any_case &c = GetParam();
  scenario_model m;
  event made = change(c.object, {2});
  made.key = c.key;
  made.text = c.text;
  made.made = true;
  // Same type, id and text give the same name, so the second change must overwrite the entry and
  // not add another.
  event later = made;
  later.made = false;
  later.values = {5};
  apply(m, made);
  apply(m, later);
  ASSERT_EQ(m.objects.every.size(), 1u);
  ASSERT_EQ(m.objects.every.count(c.name), 1u) << m.objects.every.begin()->first;
  const any_object &o = m.objects.every.at(c.name);
  EXPECT_EQ(o.object, c.object);
  EXPECT_EQ(o.key, c.key);
  EXPECT_EQ(o.id, 3);
  EXPECT_EQ(o.values, (std::vector<long>{5})) << "as the last change left it";
  // The lab's fifo row has mode 0600 without type bits, so `now` gets only a default named_pipe;
  // that still differs from an empty kernel_objects, where the optional holds nothing.
  EXPECT_EQ(m.objects.now != kernel_objects{}, c.in_now) << "the lab's own objects hold key 75's and ./fifo alone";
  event removed = later;
  removed.gone = true;
  removed.values.clear();
  apply(m, removed);
  EXPECT_TRUE(m.objects.every.empty()) << "gone";
}

INSTANTIATE_TEST_SUITE_P(each, model_any_object, testing::ValuesIn(any_cases),
                         [](const auto &info) { return std::string(info.param.what); });

// Both sets share the type, so the ids 3 and 4 are what keep them apart in `every`; neither key is
// 75.
TEST(model_objects, two_sets_under_other_keys_are_two_objects) {
  scenario_model m;
  event one = change("sem", {1});
  one.key = 1234;
  event two = change("sem", {7, 7});
  two.key = 0;
  two.id = 4;
  apply(m, one);
  apply(m, two);
  ASSERT_EQ(m.objects.every.size(), 2u);
  EXPECT_EQ(m.objects.every.at("sem 3").values, (std::vector<long>{1}));
  EXPECT_EQ(m.objects.every.at("sem 4").values, (std::vector<long>{7, 7}));
  apply(m, change("source", {20000}));
  EXPECT_EQ(m.objects.every.size(), 2u) << "a file the runner looks at is no kernel object";
}

TEST(model_processes, a_fork_adds_the_child_on_its_parents_lane_and_terminal) {
  scenario_model m;
  apply(m, start_of(100, "runpair"));
  event fork = about(event::kind::forked, 100);
  // In a fork the event's pid is the parent and the peer is the child.
  fork.peer = 101;
  fork.peer_name = "runpair";
  apply(m, fork);
  apply(m, fork); // told twice (a sampler's look, then the tracer's): one child
  ASSERT_EQ(m.processes.size(), 2u);
  const process &kid = m.processes[1];
  EXPECT_EQ(kid.pid, 101);
  EXPECT_EQ(kid.ppid, 100);
  EXPECT_EQ(kid.lane, "runpair");
  EXPECT_EQ(kid.terminal, "/dev/pts/7") << "a child writes where its parent does";
  EXPECT_EQ(kid.nice, 19);
  EXPECT_TRUE(kid.traced);
  EXPECT_FALSE(kid.started);

  // The exec is the child's, so name, label and lane change in its entry alone; each comes from a
  // field of its own in the event.
  event exec = about(event::kind::execed, 101);
  exec.text = exec.label = exec.lane = "repeat1.out";
  apply(m, exec);
  EXPECT_EQ(m.processes[1].name, "repeat1.out");
  EXPECT_EQ(m.processes[1].label, "repeat1.out");
  EXPECT_EQ(m.processes[1].lane, "repeat1.out");
  EXPECT_EQ(m.processes[0].name, "runpair") << "the parent runs on as it was";
}

TEST(model_processes, lines_nice_and_the_first_end_are_the_processes) {
  scenario_model m;
  apply(m, start_of(100, "gate1"));
  event line = about(event::kind::line, 100);
  line.text = "sem: 2 3 4";
  apply(m, line);
  event nice = about(event::kind::reniced, 100);
  nice.nice = 5;
  apply(m, nice);
  event end = about(event::kind::ended, 100);
  end.status = 0x100;
  apply(m, end);
  // A second end with another status and a later time, so that either one overwriting the first
  // would be seen.
  event again = end;
  again.status = 9;
  again.t = 2;
  apply(m, again);
  const process &p = m.processes[0];
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0].bytes, "sem: 2 3 4");
  EXPECT_EQ(p.lines[0].t, 1.5);
  EXPECT_EQ(p.nice, 5);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.status, 0x100) << "the first end stands";
  EXPECT_EQ(p.end_time, 1.5);
  apply(m, about(event::kind::line, 555));
  EXPECT_EQ(m.processes.size(), 1u) << "a line of a pid no one knows adds no process";
}

TEST(model_processes, an_orphan_is_the_runners_known_or_found) {
  scenario_model m;
  m.runner = 42;
  apply(m, start_of(100, "master"));
  event fork = about(event::kind::forked, 100);
  fork.peer = 101;
  fork.peer_name = "master";
  apply(m, fork);
  // No peer is needed for a process already known: only its parent changes, from 100 to 42.
  apply(m, about(event::kind::adopted, 101));
  EXPECT_EQ(m.processes[1].ppid, 42);
  // Found only once orphaned, with the started process of its group.
  event found = about(event::kind::adopted, 102);
  // The peer is the entry to copy lane, terminal and group from; it doesn't become the parent,
  // which is the runner.
  found.peer = 100;
  found.label = "server.out";
  apply(m, found);
  ASSERT_EQ(m.processes.size(), 3u);
  EXPECT_EQ(m.processes[2].pid, 102);
  EXPECT_EQ(m.processes[2].ppid, 42);
  EXPECT_EQ(m.processes[2].name, "server.out");
  EXPECT_EQ(m.processes[2].terminal, "/dev/pts/7");
}

} // namespace
