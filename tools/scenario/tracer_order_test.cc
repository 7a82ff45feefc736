// The tracer's order policy alone, fed scripted stops: which held stop goes
// next, when a call counts as asleep, and what each return records. The
// `script` fixture plays the tracer's part: it carries out each step the
// policy gives, as tracer.cc does, and keeps what would be recorded.

#include <sys/types.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracer_order.h"

namespace {

using namespace tracer::order;

struct script {
  std::vector<held_stop> held;
  std::map<pid_t, process_state> states;
  std::vector<std::string> record; // "waits 11", "returns 11", "fork 10", "entry 12"
  double now = 0;

  // A process in a call that can sleep, entered with 10 voluntary switches.
  process_state &in_call(pid_t pid) {
    process_state &p = states[pid];
    p.fresh = false;
    p.announced = true;
    p.can_sleep = true;
    entered(p);
    p.switches_at_entry = p.switches = 10;
    p.state = 'R';
    return p;
  }
  void hold(pid_t pid, stop_kind kind) { held.push_back({pid, kind, now}); }

  // A call asleep, as the tracer sees it: left the processor in state S,
  // told, its runs on a processor counted.
  process_state &asleep(pid_t pid, long runs = 5) {
    process_state &p = in_call(pid);
    p.state = 'S';
    p.switches = 11;
    p.runs = runs;
    if (fell_asleep(p))
      record.push_back("waits " + std::to_string(pid));
    return p;
  }

  // One step of the policy, carried out: the pid of the stop let go, or -1.
  // The look before it settles what the calls let go beside sleepers know.
  pid_t step() {
    for (auto &[pid, p] : states)
      watch(p, pid, states, held, now);
    struct step s = next(held, states, now);
    for (pid_t pid : s.fell_asleep)
      if (fell_asleep(states[pid]))
        record.push_back("waits " + std::to_string(pid));
    if (s.release < 0)
      return -1;
    held_stop h = held[static_cast<size_t>(s.release)];
    held.erase(held.begin() + s.release);
    process_state &p = states[h.pid];
    switch (h.kind) {
    case stop_kind::entry:
      let_go(p, h.pid, states);
      p.runs_at_entry = p.runs;
      record.push_back("entry " + std::to_string(h.pid));
      break;
    case stop_kind::exit: {
      at_return r = returned(p);
      if (r.tell_waits)
        record.push_back("waits " + std::to_string(h.pid));
      record.push_back((r.woke ? "returns " : "call ") + std::to_string(h.pid));
      break;
    }
    case stop_kind::fork:
      record.push_back("fork " + std::to_string(h.pid));
      for (auto &[pid, q] : states)
        if (q.fresh)
          q.announced = true; // the child the fork made
      break;
    case stop_kind::job_stop:
      p.fresh = false;
      record.push_back("first stop " + std::to_string(h.pid));
      break;
    default:
      record.push_back("other " + std::to_string(h.pid));
    }
    return h.pid;
  }
  // Every step until none may go.
  std::vector<pid_t> run() {
    std::vector<pid_t> order;
    for (pid_t pid; (pid = step()) >= 0;)
      order.push_back(pid);
    return order;
  }
};

const pid_t parent = 10, child = 11, a = 20, b = 21, waker = 22;

TEST(order_policy, asleep_only_after_leaving_the_processor_in_a_sleeping_state) {
  struct {
    long at_entry, now;
    char state;
    bool asleep;
  } cases[] = {
      {10, 10, 'S', false}, // set sleeping, never left the processor (wait4 finding its zombie)
      {10, 11, 'S', true},  {10, 12, 'D', true}, {10, 11, 'R', false}, // woken and running again
      {10, 11, 'T', false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sleeping(c.state, c.at_entry, c.now), c.asleep)
        << "state " << c.state << ", switches " << c.at_entry << " then " << c.now;
  EXPECT_FALSE(slept_by_return(10, 11)) << "one switch: the one into the stop at the return";
  EXPECT_TRUE(slept_by_return(10, 12));
}

// The tracer reads a process's switch count only where needs_switches asks
// for it: exactly where the count can change whether the call is asleep
// (once seen asleep in the call, its count is past the entry's for good).
TEST(order_policy, the_switch_count_is_read_where_it_can_change_the_answer) {
  for (char state : {'R', 'S', 'D', 'T', 't', 'Z', '\0'})
    for (bool asleep : {false, true}) {
      process_state p;
      p.asleep = asleep;
      bool depends = asleep ? sleeping(state, 10, 11) != sleeping(state, 10, 20)
                            : sleeping(state, 10, 10) != sleeping(state, 10, 11);
      EXPECT_EQ(needs_switches(p, state), depends) << "state '" << state << "', seen asleep " << asleep;
    }
}

// At a stop, the switch count follows from the last stop's only where the
// process was given a processor once since: the switch into this stop is
// then its only one. Any more runs (a sleep, a preemption, another stop
// between) and the count must be read; so where a count is not known.
TEST(order_policy, a_stops_switch_count_follows_from_the_last_only_after_one_run) {
  struct {
    long last_switches, last_runs, runs, switches;
    const char *what;
  } cases[] = {
      {10, 5, 6, 11, "one run since: the one switch into this stop"},
      {10, 5, 7, -1, "two runs: it slept, or was preempted, in between"},
      {10, 5, 9, -1, "more runs"},
      {10, 5, 5, -1, "no run since: not a new stop"},
      {-1, 5, 6, -1, "the last count not known"},
      {10, -1, 6, -1, "the last runs not known"},
      {10, 5, -1, -1, "no runs kept by this kernel"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(switches_at_stop(c.last_switches, c.last_runs, c.runs), c.switches) << c.what;
  // Along a call that does not sleep, from one stop to the next.
  long entry = switches_at_stop(10, 5, 6), exit = switches_at_stop(entry, 6, 7);
  EXPECT_FALSE(slept_by_return(entry, exit)) << "entry " << entry << ", return " << exit;
}

// At the return of a call seen asleep, the count follows from the entry's
// where it was given a processor twice since: it left it into its sleep and
// into this stop. Any other count of runs (a preemption besides, a second
// sleep) and the count must be read.
TEST(order_policy, a_sleepers_count_at_its_return_follows_from_the_entry_only_after_two_runs) {
  struct {
    long at_entry, runs_at_entry, runs, switches;
    const char *what;
  } cases[] = {
      {10, 5, 7, 12, "two runs: into the sleep and into this stop"},
      {10, 5, 6, -1, "one run: no sleep between, as the look told"},
      {10, 5, 8, -1, "three runs: preempted, or asleep twice"},
      {-1, 5, 7, -1, "the entry's count not known"},
      {10, -1, 7, -1, "the entry's runs not known"},
      {10, 5, -1, -1, "no runs kept by this kernel"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(switches_after_sleep(c.at_entry, c.runs_at_entry, c.runs), c.switches) << c.what;
  // The count so found says the call slept, and serves the next stop.
  long exit = switches_after_sleep(10, 5, 7);
  EXPECT_TRUE(slept_by_return(10, exit)) << "entry 10, return " << exit;
  EXPECT_EQ(switches_at_stop(exit, 7, 8), 13);
}

// A call in state S found off the processor by /proc/PID/syscall is asleep
// without its switch count; found on it, it is not, whatever its state.
TEST(order_policy, a_call_seen_off_the_processor_in_state_s_is_asleep_without_its_count) {
  for (bool off : {true, false}) {
    script s;
    process_state &p = s.in_call(a);
    p.state = 'S'; // switches still the entry's: not read
    seen_off(p, off);
    EXPECT_EQ(sleeping(p.state, p.switches_at_entry, p.switches), off) << "off " << off;
    EXPECT_EQ(asleep_now(p), off) << "off " << off;
    s.states[b].fresh = false;
    s.states[b].announced = true;
    s.hold(b, stop_kind::entry);
    EXPECT_EQ(s.step(), off ? b : -1) << "b's entry beside a, off the processor " << off;
    EXPECT_EQ(s.record, off ? (std::vector<std::string>{"waits 20", "entry 21"}) : std::vector<std::string>{});
  }
  // A count already past the entry's stays as it is.
  process_state p;
  p.switches_at_entry = 10;
  p.switches = 14;
  seen_off(p, true);
  EXPECT_EQ(p.switches, 14);
}

// The tracer reads the signals pending at a return only where needs_dies
// asks for them: exactly where `dies` changes what the return records.
TEST(order_policy, the_pending_signals_are_read_where_they_can_change_the_return) {
  for (int bits = 0; bits < 8; bits++) {
    process_state p;
    p.in_call = true;
    p.waits_told = (bits & 1) != 0;
    p.asleep = (bits & 2) != 0;
    p.can_sleep = (bits & 4) != 0;
    process_state lives = p, dies = p;
    dies.dies = true;
    bool depends = returned(lives).woke != returned(dies).woke;
    EXPECT_EQ(needs_dies(p), depends) << "told " << p.waits_told << ", asleep " << p.asleep << ", can sleep "
                                      << p.can_sleep;
  }
}

TEST(order_policy, a_new_childs_stop_waits_for_its_parents_fork) {
  script s;
  s.states[parent] = {};
  s.states[parent].fresh = false;
  s.states[parent].announced = true;
  s.states[child] = {}; // fresh, not announced
  s.hold(child, stop_kind::job_stop);
  s.hold(parent, stop_kind::fork);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{parent, child})) << "the fork is recorded before the child's first stop";
  EXPECT_EQ(s.record, (std::vector<std::string>{"fork 10", "first stop 11"}));
}

TEST(order_policy, a_childs_stop_goes_alone_once_its_parents_fork_is_overdue) {
  script s;
  s.hold(child, stop_kind::job_stop); // a child the tracer does not know yet
  EXPECT_EQ(s.step(), -1) << "held while its parent's fork may still come";
  s.now = patience + 0.01;
  EXPECT_EQ(s.step(), child) << "let go once the fork is overdue";
}

TEST(order_policy, two_calls_woken_by_one_return_after_it) {
  script s;
  s.in_call(a);
  s.in_call(b);
  s.in_call(waker);
  // a and b fell asleep in semop; the waker's semop woke both.
  for (pid_t pid : {a, b}) {
    s.states[pid].state = 'S';
    s.states[pid].switches = 11;
  }
  EXPECT_EQ(s.step(), -1);
  EXPECT_EQ(s.record, (std::vector<std::string>{"waits 20", "waits 21"}));
  // Woken, a and b reach their returns before the waker does.
  for (pid_t pid : {a, b}) {
    s.states[pid].state = 't';
    s.states[pid].switches = 13;
  }
  s.hold(a, stop_kind::exit);
  s.hold(b, stop_kind::exit);
  EXPECT_EQ(s.step(), -1) << "the waker's call is still under way";
  s.hold(waker, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{waker, a, b}));
  EXPECT_EQ(s.record, (std::vector<std::string>{"waits 20", "waits 21", "call 22", "returns 20", "returns 21"}));
}

TEST(order_policy, a_signal_is_delivered_after_the_kill_that_sent_it_returns) {
  script s;
  s.in_call(a); // its kill, done in the kernel, held at its return
  s.hold(a, stop_kind::exit);
  s.states[b].fresh = false;
  s.hold(b, stop_kind::signal); // came first: the signal is pending before the kill returns
  EXPECT_EQ(s.run(), (std::vector<pid_t>{a, b})) << "the kill is recorded before its delivery";
  s.in_call(a); // another call that runs, not held
  s.hold(b, stop_kind::signal);
  EXPECT_EQ(s.step(), -1) << "held while a call is under way";
  s.now = patience + 0.01;
  EXPECT_EQ(s.step(), b) << "let go once overdue";
}

TEST(order_policy, an_entry_waits_while_a_call_in_state_s_has_not_left_the_processor) {
  script s;
  process_state &running = s.in_call(a);
  running.state = 'S'; // set before the call looks whether it must sleep
  s.hold(b, stop_kind::entry);
  s.states[b].fresh = false;
  s.states[b].announced = true;
  EXPECT_EQ(s.step(), -1) << "a's call may still change what b's will find";
  EXPECT_TRUE(s.record.empty()) << "a is not asleep: no \"(waits in ...)\"";
  running.switches = 11; // it left the processor: asleep
  EXPECT_EQ(s.step(), b);
  EXPECT_EQ(s.record, (std::vector<std::string>{"waits 20", "entry 21"}));
}

TEST(order_policy, an_entry_goes_at_once_when_the_loader_makes_it_or_the_wait_is_overdue) {
  script s;
  s.in_call(a);
  s.hold(b, stop_kind::entry);
  s.states[b].lets_go = true;
  EXPECT_EQ(s.step(), b) << "the loader's open, let go unrecorded";
  s.hold(b, stop_kind::entry);
  s.states[b].lets_go = false;
  EXPECT_EQ(s.step(), -1);
  s.now = patience + 0.01;
  EXPECT_EQ(s.step(), b);
}

TEST(order_policy, returns_and_other_stops_go_before_entries) {
  script s;
  s.states[a].fresh = false;
  s.hold(a, stop_kind::entry);
  s.in_call(b);
  s.hold(b, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{b, a})) << "the return first: the entry let go would hold it";
}

// A fork held while a call let go is first seen asleep: the fork had
// happened when it was collected, the sleep may have begun after it (the
// call entered the kernel after the fork ended). The fork is told first, the
// sleep at the next look; an entry or a delivery, which starts something
// only as it goes, comes after the sleep.
TEST(order_policy, a_sleep_first_seen_is_told_after_what_had_already_happened) {
  struct {
    stop_kind held;
    std::vector<std::string> told;
  } cases[] = {
      {stop_kind::fork, {"fork 10", "waits 20"}},
      {stop_kind::exec, {"other 10", "waits 20"}},
      {stop_kind::signal, {"waits 20", "other 10"}},
  };
  for (const auto &c : cases) {
    script s;
    s.states[parent].fresh = false;
    s.states[parent].announced = true;
    process_state &p = s.in_call(a);
    p.state = 'S';
    seen_off(p, true); // first seen asleep at this look
    s.hold(parent, c.held);
    s.run();
    s.step(); // the next look
    EXPECT_EQ(s.record, c.told) << "held: " << static_cast<int>(c.held);
  }
}

// --order's hold: an entry the runner keeps never goes, however late, and
// holds back no other process's stops; let go, it goes as any entry.
TEST(order_policy, an_entry_the_runner_keeps_waits_until_let_go_and_holds_back_no_one) {
  script s;
  for (pid_t pid : {a, b}) {
    s.states[pid].fresh = false;
    s.states[pid].announced = true;
  }
  s.states[a].kept = true;
  s.hold(a, stop_kind::entry);
  s.hold(b, stop_kind::entry);
  s.now = 10 * patience;
  EXPECT_EQ(s.run(), (std::vector<pid_t>{b})) << "a kept, however long it has waited; b goes meanwhile";
  s.hold(b, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{b})) << "b's call returns while a is kept";
  s.states[a].kept = false;
  EXPECT_EQ(s.run(), (std::vector<pid_t>{a})) << "let go, a's entry goes";
  EXPECT_EQ(s.record, (std::vector<std::string>{"entry 21", "call 21", "entry 20"}));
}

// Which stops go as one step: the pids of the step the policy gives now.
std::vector<pid_t> one_step(const script &s) {
  struct step st = next(s.held, s.states, s.now);
  std::vector<pid_t> pids;
  if (st.release >= 0)
    pids.push_back(s.held[static_cast<size_t>(st.release)].pid);
  for (int i : st.together)
    pids.push_back(s.held[static_cast<size_t>(i)].pid);
  return pids;
}

TEST(order_policy, stops_one_look_collected_go_as_one_step) {
  script s;
  for (pid_t pid : {a, b}) {
    s.states[pid].fresh = false;
    s.states[pid].announced = true;
  }
  // A fork and an exec that waitpid gave in one look: which came first is not known.
  s.held.push_back({a, stop_kind::fork, 0, 1, /* batch */ 7});
  s.held.push_back({b, stop_kind::exec, 0, 2, /* batch */ 7});
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a, b}));
  s.held[1].batch = 8; // a later look: after it
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a}));
}

TEST(order_policy, returns_woken_at_once_go_as_one_step) {
  script s;
  for (pid_t pid : {a, b}) {
    s.in_call(pid).asleep = true; // both asleep in their open of the named pipe
    s.states[pid].state = 't';
  }
  // One reader's open woke both; their returns came in two looks.
  s.held.push_back({a, stop_kind::exit, 0, 5, 1});
  s.held.push_back({b, stop_kind::exit, 0, 6, 2});
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a, b})) << "two woken returns held at once: no order is known";
}

TEST(order_policy, a_delivery_goes_after_the_returns_already_stopped) {
  script s;
  s.states[b].fresh = false;
  s.hold(b, stop_kind::signal); // collected first, but delivered only when let go
  s.in_call(a).asleep = true;   // a sleep the same kill cut short
  s.hold(a, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{a, b}));
  // Let go, b's delivery (and its handler) runs until b's next stop.
  s.states[b].delivering = true;
  s.states[a].fresh = false;
  s.hold(a, stop_kind::entry);
  EXPECT_EQ(s.step(), -1) << "a's next call waits for b's delivery";
  s.hold(b, stop_kind::entry); // b's handler reaches its first call
  s.states[b].delivering = false;
  EXPECT_GE(s.step(), 0);
}

// A kill to the whole group: the sender's own delivery, then its end, and
// the other member's delivery held meanwhile. Let go one after the other,
// the kernel may run them in either order.
TEST(order_policy, a_delivery_and_an_end_held_at_once_go_as_one_step) {
  script s;
  for (pid_t pid : {a, b})
    s.states[pid].fresh = false;
  s.states[b].delivering = true; // b's own signal, its handler running
  s.held.push_back({a, stop_kind::signal, 0, 1, /* batch */ 1});
  EXPECT_EQ(s.step(), -1) << "a's delivery waits for b's";
  s.states[b].delivering = false; // b's next stop, its end, at a later look
  s.held.push_back({b, stop_kind::exit_event, 0, 2, /* batch */ 2});
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a, b}));
  // b's end let go alone, before a's delivery was collected: that delivery
  // waits until b is reaped, and comes after its end.
  s.held = {{b, stop_kind::exit_event}};
  EXPECT_EQ(s.step(), b);
  s.states[b].exiting = true;
  s.hold(a, stop_kind::signal);
  EXPECT_EQ(s.step(), -1) << "a's delivery waits for b's end to be reaped";
  s.states.erase(b);
  EXPECT_EQ(s.step(), a);
}

TEST(order_policy, a_woken_return_does_not_wait_for_a_call_let_go_after_it) {
  script s;
  s.in_call(a).asleep = true;
  s.held.push_back({a, stop_kind::exit, 0, /* seq */ 5, 1});
  s.in_call(b).released = 6; // let go after a's return was collected: it cannot have woken a
  EXPECT_EQ(s.step(), a);
  s.in_call(a).asleep = true;
  s.held.push_back({a, stop_kind::exit, 0, /* seq */ 7, 2});
  s.states[b].released = 6; // let go before: it may be the waker
  EXPECT_EQ(s.step(), -1);
}

TEST(order_policy, a_return_that_raced_a_wake_up_goes_with_that_return) {
  script s;
  s.in_call(b).asleep = true; // seen asleep before a's call was let go, awake just after
  s.states[b].state = 'R';
  s.in_call(a).races = b;
  s.hold(a, stop_kind::exit);
  EXPECT_EQ(s.step(), -1) << "a's return waits for b's";
  s.states[b].state = 't';
  s.hold(b, stop_kind::exit);
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a, b}));
}

// A wait4 woken by its child's end sets its state to S again while it looks
// for the zombie: by its state it sleeps, by its runs it has woken and runs
// on to its return, which comes before any call let go now could begin.
TEST(order_policy, an_entry_waits_while_a_woken_call_runs_on_in_state_s) {
  script s;
  s.asleep(a);
  s.states[b].fresh = false;
  s.states[b].announced = true;
  s.hold(b, stop_kind::entry);
  s.states[a].runs = 6;       // given the processor since it was seen asleep
  s.states[a].running = true; // and on it still, by /proc/PID/syscall
  EXPECT_EQ(s.step(), -1) << "a's wait runs on to its return: b's call waits";
  EXPECT_FALSE(asleep_now(s.states[a]));
  s.hold(a, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{a, b}));
  EXPECT_EQ(s.record, (std::vector<std::string>{"waits 20", "returns 20", "entry 21"}));
}

TEST(order_policy, a_wake_up_that_does_not_end_the_call_leaves_it_asleep_again_told_once) {
  script s;
  s.asleep(a);
  s.states[b].fresh = false;
  s.hold(b, stop_kind::entry);
  s.states[a].runs = 6; // woken, and asleep again (the tracer saw it off the processor)
  EXPECT_TRUE(needs_off_check(s.states[a])) << "by its runs it woke: is it off the processor?";
  EXPECT_EQ(s.step(), -1) << "the step that sees it asleep again lets nothing go";
  EXPECT_TRUE(asleep_now(s.states[a]));
  EXPECT_FALSE(needs_off_check(s.states[a]));
  EXPECT_EQ(s.step(), b);
  EXPECT_EQ(s.record, (std::vector<std::string>{"waits 20", "entry 21"}));
}

// Two writers' opens of a named pipe, woken by one reader's: one runs on to
// its return in state S (it looks for its partner) while the other's return
// is held already. Neither goes alone.
TEST(order_policy, a_woken_return_waits_for_a_call_woken_with_it_that_runs_on) {
  script s;
  s.asleep(a);
  s.asleep(b);
  s.states[a].state = 't';
  s.hold(a, stop_kind::exit);
  s.states[b].runs = 6;
  s.states[b].running = true;
  EXPECT_EQ(s.step(), -1) << "b's open returns now too";
  s.states[b].state = 't';
  s.hold(b, stop_kind::exit);
  EXPECT_EQ(one_step(s), (std::vector<pid_t>{a, b}));
}

// A call let go while others sleep: one that wakes before it begins may
// return before it does. Each case: a sleeper's timeout (0: none), when the
// tracer looks, whether the call let go has begun by then, whether the
// sleeper has woken; and whether their returns go as one step.
TEST(order_policy, a_sleeper_woken_before_a_call_let_go_began_goes_with_it_as_one_step) {
  struct {
    const char *what;
    double timeout, look;
    bool begun, woke, together;
  } cases[] = {
      {"woken before the call began", 0, 0.001, false, true, true},
      {"its sleep ended before the call was seen begun", 1.01, 1.011, true, true, true},
      {"woken by the call: no timeout could have ended it", 0, 0.001, true, true, false},
      {"woken by the call: its timeout is still to come", 5.0, 1.001, true, true, false},
      {"still asleep once the call began", 1.01, 1.001, true, false, false},
  };
  for (const auto &c : cases) {
    script s;
    s.now = 1.0;
    s.asleep(a).wakes = c.timeout;
    s.states[b].fresh = false;
    s.states[b].runs = 3;
    s.hold(b, stop_kind::entry);
    ASSERT_EQ(s.step(), b) << c.what;
    s.now = c.look;
    if (c.begun)
      s.states[b].runs = 4;
    if (c.woke)
      s.states[a].runs = 6;
    EXPECT_EQ(s.step(), -1) << c.what;
    // Both reach their returns.
    s.states[a].state = 't';
    s.hold(b, stop_kind::exit);
    s.hold(a, stop_kind::exit);
    std::vector<pid_t> step = one_step(s);
    EXPECT_EQ(step.size() == 2, c.together) << c.what;
    if (!c.together) {
      EXPECT_EQ(step, (std::vector<pid_t>{b})) << c.what << ": the call let go first, then the sleeper's return";
    }
  }
}

// Two workers' sleeps of the same length end a few microseconds apart: the
// first one's end, let go, runs for longer than that before the kernel
// begins it, and the other's sleep, due now, may return first.
TEST(order_policy, an_end_and_an_entry_wait_while_a_sleep_is_due) {
  script s;
  s.now = 3.0;
  s.asleep(a).wakes = 3.0 + due / 2; // its time is nearly up
  s.states[b].fresh = false;
  s.hold(b, stop_kind::exit_event);
  EXPECT_EQ(s.step(), -1) << "b's end waits for a's sleep, due now";
  s.states[a].wakes = 3.0 + 10 * due; // not yet near its end
  EXPECT_EQ(s.step(), b);
  s.states[a].wakes = 3.0;
  s.states[b].exiting = false;
  s.hold(b, stop_kind::entry);
  EXPECT_EQ(s.step(), -1) << "an entry waits the same way";
  s.states[a].state = 't';
  s.hold(a, stop_kind::exit);
  EXPECT_EQ(s.run(), (std::vector<pid_t>{a, b}));
}

TEST(order_policy, a_stop_let_go_for_patience_is_marked_late) {
  script s;
  s.hold(child, stop_kind::job_stop);
  EXPECT_FALSE(next(s.held, s.states, s.now).late);
  s.now = patience + 0.01;
  struct step st = next(s.held, s.states, s.now);
  EXPECT_EQ(st.release, 0);
  EXPECT_TRUE(st.late) << "the timeline says the order is unsure from here";
}

TEST(order_policy, a_pending_signal_ends_the_process_by_its_default_action) {
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  struct {
    unsigned long long pending, blocked, ignored, caught;
    bool dies;
  } cases[] = {
      {bit(SIGTERM), 0, 0, 0, true},            // runpair's worker, killed in its sleep
      {bit(SIGINT), 0, 0, bit(SIGINT), false},  // caught: the handler runs, the program goes on
      {bit(SIGINT), 0, bit(SIGINT), 0, false},  // ignored
      {bit(SIGINT), bit(SIGINT), 0, 0, false},  // blocked: pending on
      {bit(SIGCHLD), 0, 0, 0, false},           // ignored by default
      {bit(SIGKILL), bit(SIGKILL), 0, 0, true}, // whatever the masks
      {0, 0, 0, 0, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dies_of(c.pending, c.blocked, c.ignored, c.caught), c.dies) << std::hex << "pending " << c.pending;
  // Its return is then no "(X returns)": the call never came back to its program.
  process_state p;
  entered(p);
  p.asleep = p.waits_told = p.can_sleep = true;
  p.dies = true;
  EXPECT_FALSE(returned(p).woke);
}

// One "(waits in X)" per call that slept, and one "(X returns)" for each.
TEST(order_policy, each_return_closes_exactly_one_wait) {
  script s;
  auto call = [&](bool sleeps_seen, bool sleeps_unseen) {
    s.in_call(a);
    if (sleeps_seen) {
      s.states[a].state = 'S';
      s.states[a].switches = 11;
      s.step();
      s.step(); // looked at again while it sleeps: told once
      s.states[a].state = 't';
      s.states[a].switches = 12;
    }
    if (sleeps_unseen)
      s.states[a].asleep = slept_by_return(10, 12); // as the tracer reads it at the return
    s.hold(a, stop_kind::exit);
    s.run();
  };
  call(true, false);  // msgrcv sleeps until the reply
  call(false, false); // the next message was there
  call(false, false);
  call(false, true); // slept too briefly to be seen asleep
  EXPECT_EQ(s.record,
            (std::vector<std::string>{"waits 20", "returns 20", "call 20", "call 20", "waits 20", "returns 20"}));
}

TEST(order_policy, kind_of_reads_the_wait_status) {
  auto stopped = [](int sig, int event) { return 0x7f | (sig << 8) | (event << 16); };
  struct {
    int status;
    stop_kind kind;
  } cases[] = {
      {stopped(5 | 0x80, 0), stop_kind::exit},
      {stopped(5, 7), stop_kind::entry}, // PTRACE_EVENT_SECCOMP
      {stopped(5, 1), stop_kind::fork},
      {stopped(5, 4), stop_kind::exec}, // fork, exec
      {stopped(5, 6), stop_kind::exit_event},
      {stopped(19, 128), stop_kind::job_stop}, // exit, group stop
      {stopped(10, 0), stop_kind::signal},
      {0, stop_kind::ended}, // SIGUSR1; exit 0
      {9, stop_kind::ended}, // killed
  };
  for (const auto &c : cases)
    EXPECT_EQ(kind_of(c.status), c.kind) << "status 0x" << std::hex << c.status;
}

} // namespace
