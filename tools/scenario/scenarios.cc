// The lab's scenarios as scripts, and their table. A script starts each
// program as a person would, waits on what the kernel says (a wait in a
// call, an end, an object's values), and judges lines, statuses and
// objects as values.

#include <sys/stat.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "copy_view.h"
#include "expected/expected.h"
#include "loop.h"
#include "processes.h"
#include "run.h"
#include "sandbox/procfs.h"
#include "scenarios.h"
#include "step.h"
#include "text.h"

// A line as the runner keeps it: what expected/ builds, without its newline.
static std::string line(std::string bytes) {
  // Takes off one newline at most, so "abc\n" becomes "abc", and an empty string is left as it is,
  // since back() may not be asked of it. Lines are compared byte for byte further down, so a text
  // from expected/ has to pass through here before it is held against a kept line.
  if (!bytes.empty() && bytes.back() == '\n')
    bytes.pop_back();
  return bytes;
}

// Looks for an exact match at any place among the lines p wrote: neither order nor number is
// checked. Give it bytes without their newline, as line() leaves them. msg uses it where the
// server may answer its two clients in either order.
static bool printed(const process &p, const std::string &bytes) {
  return std::any_of(p.lines.begin(), p.lines.end(), [&](const printed_line &l) { return l.bytes == bytes; });
}

// The id of an object the scenario has, for the commands of --step.
static int id_of(const auto &object) { return object ? object->id : -1; }

// The runner's order (--order), said as its own doing.
static void say_order(scenario_run &run, const std::string &what) {
  // Puts the order's name in front, so that the timeline shows which steps the runner forced. Call
  // it only where --order was given: with an empty order the text would name none.
  say(run, "--order " + run.config.order + ": " + what + " (the runner's doing, not the programs')");
}

// gate2's start, and gate1's wait ending, with the runner's holds where an
// order or a stop of --step asks for them: gate1 at its semop's return
// (gate2-first: until gate2 has ended, its undo applied), gate2 at its
// semop's return (gate1-first: until gate1 has ended), and both there for
// the stop after gate2's semop. `started`: gate2, once started.
static bool gate2_and_gate1(scenario_run &run, process &gate1, process *&started) {
  // Empty when no --order was given; then neither comparison below holds, and only --step can ask
  // for a hold.
  const std::string &order = run.config.order;
  bool step = run.config.step;
  // With gate2-first alone only gate1 is held, with gate1-first alone only gate2, and with --step
  // both are, whatever the order. Each hold taken here needs its let_go below on the path that
  // goes on, else the last wait for both ends could not succeed.
  bool hold1 = order == "gate2-first" || step, hold2 = order == "gate1-first" || step;
  // The holds are placed before gate2 starts, because its semop is what ends gate1's wait; a later
  // hold could miss the return. gate1 is running and is named by its pid, gate2 has no pid yet and
  // is named by its lane. With no hold wanted the result is true as well, so it is only read
  // together with `step`.
  bool held = (!hold1 || run.source->hold(gate1.pid, "", "semop", false)) &&
              (!hold2 || run.source->hold(0, "gate2", "semop", false));
  if (order == "gate2-first")
    say_order(run, "gate1 is held at its semop's return until gate2 has ended");
  if (order == "gate1-first")
    say_order(run, "gate2 is held at its semop's return until gate1 has ended");
  // Handed out through the reference at once, as the caller judges gate2's lines and status after
  // this function has returned.
  started = &start(run, "gate2", {"./gate2"});
  process &gate2 = *started;
  // The stop needs both processes standing still, so it is left out when a hold could not be had;
  // the waits for the order and for both ends below are then all that remains.
  if (step && held) {
    // Until both are kept, the values could still move under the class: gate2's end would give
    // semaphore 0 its 2 back, and gate1 would remove the set.
    if (!until(
            run, [&] { return run.source->kept(gate1.pid) && run.source->kept(gate2.pid); }, 5,
            "gate2's semop to return, and gate1's"))
      return false;
    // A false result means the scenario goes no further: it is passed up, and sem returns without
    // judging anything.
    if (!stop_before(run,
                     {"gate2 lowered semaphore 0 by 2, to 0 3 4: gate1's wait for zero is over. The runner "
                      "holds both at their semop's return, so that the set stays as the call left it",
                      "the values 0 3 4, gate2 as the last to change semaphore 0 (sempid), and no process "
                      "waiting (ncount and zcount 0)",
                      {in_namespace(run, format("ipcs -s -i %d", id_of(run.model.objects.now.sem)))},
                      order == "gate2-first" ? "gate2 goes on and ends; its undo gives semaphore 0 its 2 back, "
                                               "and only then gate1 reads the values"
                      : order == "gate1-first"
                          ? "gate1 goes on: it reads 0 3 4, prints them and removes the set; gate2 goes on after"
                          : "both go on: gate2 prints 0 3 4 and ends, gate1 prints the values and removes the set"}))
      return false;
    // Only the process an order does not hold back goes on here. With gate1-first gate1 is let go
    // now and gate2 stays kept until the wait below has seen gate1 end; with gate2-first it is the
    // other way round; with no order both go on at once.
    if (order != "gate2-first")
      run.source->let_go(gate1.pid);
    if (order != "gate1-first")
      run.source->let_go(gate2.pid);
  }
  // gate2's end is what applies its undo, so gate1 may only go on after it. Semaphore 0 went from
  // 2 to 0 by gate2's semop and is back at 2 then, which is why gate1 reads 2 3 4 in this order.
  if (order == "gate2-first") {
    if (!until(
            run, [&] { return ended(gate2); }, 5, "gate2 to end"))
      return false;
    say_order(run, "gate2 has ended and its undo is applied: the runner lets gate1 go on");
    run.source->let_go(gate1.pid);
  }
  // gate2 is held after its semop has taken effect but before it can end, so its undo cannot come
  // yet. gate1 therefore reads 0 3 4 and removes the set, and gate2's second reading finds no set
  // at all.
  if (order == "gate1-first") {
    if (!until(
            run, [&] { return ended(gate1); }, 5, "gate1 to end"))
      return false;
    say_order(run, "gate1 has ended: the runner lets gate2 go on");
    run.source->let_go(gate2.pid);
  }
  // Reached on each path with no hold left standing, so both can run to their ends. The caller's
  // checks of lines and statuses rely on both having ended.
  return until(
      run, [&] { return ended(gate1) && ended(gate2); }, 5, "gate1 and gate2 to end");
}

// Runs gate1 up to its sleep in semop, leaves gate2's start and the holds to gate2_and_gate1, then
// judges what both printed. A wait or a stop that returns false ends the script at once, before
// the checks, which would have nothing complete to judge.
static void sem(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the namespace's semaphore sets: none under key 75",
                         {in_namespace(run, "ipcs -s")},
                         "start gate1, as luit -encoding KOI8-R -- ./gate1 in terminal 1"}))
    return;
  // This reference stays in use after gate2 has been started and until the last check, so the run
  // has to keep its processes in place when another one is added.
  process &gate1 = start(run, "gate1", {"./gate1"});
  // gate2 must not start earlier: once gate1 sleeps in semop it has made the set, raised it to 2 3
  // 4 and begun to wait for zero, and the result of gate2's semop is then the same in each run.
  if (!until(
          run, [&] { return waits_in(gate1, "semop"); }, 5, "gate1 to wait in semop"))
    return;
  if (!stop_before(
          run, {"gate1 made the set, set it to 1 1 1, raised it to 2 3 4, and sleeps in semop until "
                "semaphore 0 is zero",
                "the values 2 3 4, and gate1 counted on semaphore 0 as waiting for zero (zcount 1); gate1 asleep",
                {in_namespace(run, format("ipcs -s -i %d", id_of(run.model.objects.now.sem))),
                 format("grep State /proc/%d/status", gate1.pid)},
                "start gate2 in terminal 2, as luit -encoding KOI8-R -- ./gate2: its semop lowers semaphore 0 by 2, "
                "and gate1's wait ends"}))
    return;
  // Filled by gate2_and_gate1, and followed only after that has returned true.
  process *started2 = nullptr;
  if (!gate2_and_gate1(run, gate1, started2))
    return;
  process &gate2 = *started2;
  // Asks the recorded history and not the present state: by now gate1 has removed the set, and
  // `now` no longer holds it.
  expect(run, set_was(run.model.objects, {2, 3, 4}), "the set holds 2 3 4 while gate1 waits");
  const std::string &order = run.config.order;
  // An order leaves one of the two outcomes.
  std::vector<std::string> last;
  // Builds the third lines that count as right for gate1. With no order both stay possible, 0 3 4
  // when it reads while gate2 lives and 2 3 4 when it reads after gate2's undo. gate2-first leaves
  // only 2 3 4, and gate1-first only 0 3 4.
  if (order != "gate2-first")
    last.push_back(line(expected::gate1_released(0, 3, 4)));
  if (order != "gate1-first")
    last.push_back(line(expected::gate1_released(2, 3, 4)));
  // One inner list for each line in turn, holding the texts accepted at that place: the first two
  // lines have one possible text, the third has one or two, as `last` was filled above.
  expect_lines(run, gate1, {{line(expected::gate1_initial(1, 1, 1))}, {line(expected::gate1_raised(2, 3, 4))}, last});
  // gate2's second reading fails, and repeats the first, when gate1 has
  // removed the set before it.
  std::vector<std::string> second = {line(expected::gate2_values(2, 3, 4))};
  // With gate1-first the set is gone before gate2 reads again, so 0 3 4 cannot appear and only the
  // repeated 2 3 4 is right. In the other cases both texts are accepted.
  if (order != "gate1-first")
    second.push_back(line(expected::gate2_values(0, 3, 4)));
  expect_lines(run, gate2, {{line(expected::gate2_values(2, 3, 4))}, second});
  expect_status(run, gate1, exit_status(0), "its cleanup removed the set");
  // Looks at the present state, which can only be judged after gate1's end; set_was above covers
  // the time before.
  expect(run, !run.model.objects.now.sem, "gate1's cleanup removes the set: none is left under key 75");
  expect_status(run, gate2, exit_status(0), "main returns 0");
  // The size is tested first, so that index 2 exists. This is a remark and no check: it explains
  // the less obvious of the outcomes already accepted above, and without an order it shows which
  // of the two this run took.
  if (gate1.lines.size() == 3 && gate1.lines[2].bytes == line(expected::gate1_released(2, 3, 4)))
    say(run, "gate1 read after gate2 had ended: the kernel had given gate2's 2 back to semaphore 0");
}

// The value a list line of seg1 or seg2 (`who`) shows; none for a line of
// another shape.
static std::optional<long> listed_value(const std::string &who, const printed_line &l) {
  // The pattern describes a line with its newline, which the kept line has lost, so it is put back
  // for the match. The match covers the whole line, so text before or after the list entry makes
  // it a line of another shape.
  if (!std::regex_match(l.bytes + "\n", std::regex(expected::seg_list_pattern(who))))
    return std::nullopt;
  // Reads the decimal number after the last hyphen: a line that ends in "-10" gives 10.
  return strtol(l.bytes.c_str() + l.bytes.rfind('-') + 1, nullptr, 10);
}

// Starts the program that looks for the segment before the one that makes it, so that seg2 is seen
// polling. Its waits after that are 30 s and not 5, because at nice 19 seg2 may get little
// processor time.
static void shm(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the namespace's shared segments: none under key 75",
                         {in_namespace(run, "ipcs -m")},
                         "start seg2, as luit -encoding KOI8-R -- ./seg2 in terminal 1"}))
    return;
  // At nice 19 seg2 gets the processor only when nothing else wants it: on
  // a busy machine, that may be seconds.
  process &seg2 = start(run, "seg2", {"./seg2"});
  // An early end of seg2 ends this wait too, so a seg2 that fails at once does not use up the 5 s;
  // the checks of its lines and status further down then tell what happened.
  if (!until(
          run, [&] { return ended(seg2) || seg2.nice == 19; }, 5, "seg2 to lower its priority"))
    return;
  say(run, "seg2 polls for the segment, at nice 19, printing nothing");
  if (!stop_before(run, {"seg2 lowered its priority to nice 19 and polls shmget for a segment that is not there yet",
                         "its nice value (NI 19), its state (R: it runs, it does not sleep) and the CPU time it uses",
                         {format("ps -o pid,ni,stat,time,comm -p %d", seg2.pid), in_namespace(run, "ipcs -m")},
                         "start seg1 in terminal 2, as luit -encoding KOI8-R -- ./seg1: it makes the segment and waits "
                         "in sigsuspend; seg2 finds the segment, "
                         "lists its words and sends seg1 SIGHUP",
                         {seg2.pid}}))
    return;
  // Under --step, seg2 is held before its next shmget, so that the class
  // sees the segment seg1 made before seg2 finds it.
  bool held = run.config.step && run.source->hold(seg2.pid, "", "shmget", true);
  // Held at a shmget's entry before seg1 starts: a shmget let go just before
  // the hold, and run late at nice 19, would find the segment unheld.
  if (held &&
      !until(
          run, [&] { return ended(seg2) || run.source->kept(seg2.pid); }, 30, "seg2 to be held before its next shmget"))
    return;
  // Started only now: seg2 is either held before its next shmget, or polling with no hold asked
  // for or had.
  process &seg1 = start(run, "seg1", {"./seg1"});
  if (held) {
    // Asks for seg2 to be kept as well as for seg1 to be in a call: the stop below shows the
    // segment with seg1's two attachments, and a running seg2 could add its own and hang seg1 up.
    if (!until(
            run, [&] { return !seg1.now_in.empty() && run.source->kept(seg2.pid); }, 30, "seg1 to wait in sigsuspend"))
      return;
    if (!stop_before(run, {"seg1 made the segment, attached it twice, wrote its pid and 10 into its first words, and "
                           "sleeps in sigsuspend. The runner holds seg2 before its next shmget, so that the segment "
                           "shows as seg1 left it",
                           "the segment: its size, the two attachments (nattch 2), seg1 as its creator (cpid); seg1 "
                           "asleep",
                           {in_namespace(run, format("ipcs -m -i %d", id_of(run.model.objects.now.shm))),
                            format("grep State /proc/%d/status", seg1.pid)},
                           "seg2 goes on: its shmget finds the segment; it attaches it, lists the words and sends "
                           "seg1 SIGHUP"}))
      return;
    // Must come before the wait below: a seg2 still held would never send the SIGHUP that ends
    // seg1, and neither of them would end.
    run.source->let_go(seg2.pid);
  }
  if (!until(
          run, [&] { return ended(seg1) && ended(seg2); }, 30, "seg1 and seg2 to end"))
    return;
  // The words of the segment: seg1's pid, then 10.
  long pid = seg1.pid;
  const auto &l1 = seg1.lines, &l2 = seg2.lines;
  // The number of lines is tested first, so that the indexes after it are valid. A line of another
  // shape gives an empty optional from listed_value, which equals no number, so it fails the check
  // without a test of its own. The first lines get their newline back, as the readers in expected/
  // take whole lines.
  expect(run,
         l1.size() == 3 && expected::read_seg1_first(l1[0].bytes + "\n") && listed_value("seg1", l1[1]) == pid &&
             listed_value("seg1", l1[2]) == 10,
         "seg1 prints its attachments, then its pid and 10 as the list of the words");
  // seg1 stores word 0 before word 1: seg2 may find word 1 still zero.
  expect(run,
         (l2.size() == 2 || l2.size() == 3) && expected::read_seg2_first(l2[0].bytes + "\n") &&
             listed_value("seg2", l2[1]) == pid && (l2.size() == 2 || listed_value("seg2", l2[2]) == 10),
         "seg2 prints its attachment, then seg1's pid and 10");
  // An exit with 129 (128 + SIGHUP, which is 1), and not a death by the signal: seg1 caught it,
  // cleaned up and exited. A seg1 killed by SIGHUP would have a plain SIGHUP as its status and
  // fail here.
  expect_status(run, seg1, exit_status(128 + SIGHUP), "seg2's SIGHUP ran its cleanup, which removed the segment");
  expect(run, !run.model.objects.now.shm, "seg1's cleanup removes the segment: none is left");
  expect_status(run, seg2, exit_status(0), "it sent the SIGHUP to the pid in word 0 and returned");
}

// Brings the server to its sleep, lets two clients go at once, and ends the server with a signal,
// since it would wait for requests without end. The queue's removal is therefore judged last,
// after the signal.
static void msg(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the namespace's message queues: none under key 75",
                         {in_namespace(run, "ipcs -q")},
                         "start qserver, as ./qserver in terminal 1"}))
    return;
  process &server = start(run, "qserver", {"./qserver"});
  // Both are needed: the server's sleep and the queue are learned separately, and either may
  // become known first. The stop below names the queue by its id, which id_of gives as -1 while
  // the model has no queue.
  if (!until(
          run, [&] { return waits_in(server, "msgrcv") && run.model.objects.now.msg.has_value(); }, 5,
          "qserver to wait in msgrcv"))
    return;
  if (!stop_before(run, {"qserver made the queue under key 75 and sleeps in msgrcv, waiting for a request",
                         "the queue with no message in it, and the kernel function qserver sleeps in",
                         {in_namespace(run, format("ipcs -q -i %d", id_of(run.model.objects.now.msg))),
                          format("grep . /proc/%d/wchan", server.pid)},
                         "start two qclients in terminal 2, in a shell under luit (luit -encoding KOI8-R -- bash): "
                         "each sends its pid and waits for the reply"}))
    return;
  // Both run the same program, so each gets a lane name of its own with a number. The second
  // starts without waiting for the first, so nothing fixes which request the server takes first.
  process &client1 = start(run, "qclient#1", {"./qclient"});
  process &client2 = start(run, "qclient#2", {"./qclient"});
  if (!until(
          run, [&] { return ended(client1) && ended(client2); }, 5, "both clients to end"))
    return;
  // The server prints its line after its msgsnd, so after the client may have ended.
  until(
      run, [&] { return server.lines.size() >= 2 || ended(server); }, 2, "qserver's two lines");
  // Each client is matched with the server's line by its own pid, so the order of the replies does
  // not matter. The client has to print the server's pid and the server the client's, which shows
  // that both got the message meant for them.
  for (const process *client : {&client1, &client2}) {
    expect_lines(run, *client, {{line(expected::qclient_reply(server.pid))}});
    std::string replied = line(expected::qserver_replied(client->pid));
    expect(run, printed(server, replied), "qserver prints \"" + replied + "\"");
    expect_status(run, *client, exit_status(0), "main returns 0");
  }
  // Its signal comes while it sleeps in msgrcv, as the stop says: sent as
  // the call begins, it would end the call before any sleep.
  until(
      run, [&] { return waits_in(server, "msgrcv") || ended(server); }, 2, "qserver to wait in msgrcv again");
  if (!stop_before(run, {"both clients got their replies and ended; qserver waits in msgrcv for the next request",
                         "the queue, empty again, and the pid of the last process that received from it (lrpid)",
                         {in_namespace(run, format("ipcs -q -i %d", id_of(run.model.objects.now.msg)))},
                         format("kill -TERM %d: qserver removes the queue and ends", server.pid)}))
    return;
  // Sent only after the clients' checks and the stop, because nothing is left to answer a client
  // once the server has removed its queue.
  send_signal(run, server, SIGTERM, "the server runs until a signal ends it");
  if (!until(
          run, [&] { return ended(server); }, 5, "qserver to end"))
    return;
  // Status 0 and not SIGTERM: the server caught the signal and left by itself. Killed by it, the
  // server would have had no chance to remove the queue.
  expect_status(run, server, exit_status(0), "it removes the queue on SIGTERM");
  expect(run, !run.model.objects.now.msg, "qserver removes the queue on SIGTERM: none is left under key 75");
  // The queue is gone by now, so the history is asked: at some look it must have been there with 0
  // messages.
  expect(run, queue_was(run.model.objects, 0), "the queue was seen, empty, while qserver waited");
}

// What the reader reports of a read: whole records, or the bytes escaped.
static std::string records(const char *buf, ssize_t n) {
  // The record contains a NUL byte, so it is kept as a std::string and compared with an explicit
  // length further down; a C string comparison would stop at the NUL. The caller passes n above 0,
  // as its loop ends at 0.
  const std::string record = expected::fifo_record();
  auto size = static_cast<ssize_t>(record.size());
  // Whole records need a length that divides evenly and each piece equal to the record. With the 6
  // bytes of "hello\0", a read of 12 bytes is reported as 2 records, while 13 bytes go to the
  // escaped form without any comparison.
  bool whole = n % size == 0;
  for (ssize_t k = 0; whole && k < n; k += size)
    whole = record.compare(0, record.size(), buf + k, record.size()) == 0;
  if (whole)
    return format("%zd x \"hello\\0\"", n / size);
  std::string s;
  // Bytes from 0x20 to 0x7e are shown as they are, the others as \x and two digits, so a NUL
  // becomes \x00. The cast matters where char is signed: without it 0x80 would be widened to a
  // negative int and printed as ffffff80.
  for (ssize_t k = 0; k < n; k++)
    s += buf[k] >= 0x20 && buf[k] < 0x7f ? std::string(1, buf[k])
                                         : format("\\x%02x", static_cast<unsigned char>(buf[k]));
  return "\"" + s + "\"";
}

// The reader the named pipe needs, as `od -c fifo` is in a second terminal.
// Its open of "fifo" releases the writers waiting in theirs; the bytes also
// go to the runner, to be judged.
static int read_fifo(int data_fd) {
  // The name is relative, so the child has to run in the scenario's directory. Opened without
  // O_NONBLOCK, a pipe's read end waits for a writer; here the script has seen both writers
  // waiting before it starts this reader.
  int fd = open("fifo", O_RDONLY);
  if (fd < 0) {
    printf("cannot open fifo: %s\n", strerror(errno));
    return 1;
  }
  char buf[4096];
  long total = 0;
  // A read returns what the pipe holds at that moment, up to 4096 bytes, so one read may carry
  // records of both writers. It gives 0 only when no writer has the pipe open and it is empty,
  // which is how the reader learns that both are done.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    total += n;
    // The result is taken only so that the compiler does not warn. Bytes that failed to reach the
    // runner would show later, as fifo compares the total size it got with the size it expects.
    [[maybe_unused]] ssize_t w = write(data_fd, buf, n);
    printf("read %zd bytes: %s\n", n, records(buf, n).c_str());
  }
  printf("end of file after %ld bytes: no writer holds the pipe any more\n", total);
  // Becomes the reader's exit status, which fifo expects to be 0; a failed open gives 1 instead.
  return 0;
}

// The steps follow what a named pipe needs: it must exist before the writers open it, and both
// writers must wait in their open before the reader comes. The bytes are then judged from the
// reader's copy, and the programs by their lines and statuses.
static void fifo(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the working directory: only the links to the programs",
                         {"ls -l " + run.dir},
                         "start fifomake, as ./fifomake in terminal 1"}))
    return;
  process &make = start(run, "fifomake", {"./fifomake"});
  if (!until(
          run, [&] { return ended(make); }, 5, "fifomake to end"))
    return;
  expect_status(run, make, exit_status(0), "it made the named pipe");
  // Tests that the object is known before it looks inside: with no "fifo" in the directory the
  // check fails and nothing is dereferenced.
  expect(run, run.model.objects.now.fifo && run.model.objects.now.fifo->is_fifo, "\"fifo\" is a named pipe");
  if (!stop_before(run,
                   {"fifomake made the named pipe \"fifo\" and ended",
                    "its type, p, first in the listing",
                    {"ls -l " + run.dir + "/fifo"},
                    "start fifowrite1 and fifowrite2 in terminal 1: each blocks in its open until a reader comes"}))
    return;
  process &writer1 = start(run, "fifowrite1", {"./fifowrite1"});
  process &writer2 = start(run, "fifowrite2", {"./fifowrite2"});
  // Both, and not only one: if the reader came while one writer had yet to open the pipe, the
  // other could write and close, and the reader would meet the end of file before the second
  // writer's records.
  if (!until(
          run, [&] { return waits_in(writer1, "open") && waits_in(writer2, "open"); }, 5,
          "both writers to wait in open"))
    return;
  say(run, "both writers wait in their open until a reader opens the pipe");
  if (!stop_before(run,
                   {"both writers sleep in their open of fifo: no process has it open for reading",
                    "the kernel function each writer sleeps in",
                    {format("grep . /proc/%d/wchan /proc/%d/wchan", writer1.pid, writer2.pid)},
                    "open fifo for reading, as od -c fifo in terminal 2: both opens return, and the writers write"}))
    return;
  process &reader = start_child(run, "reader", "the runner's reader opens fifo for reading", read_fifo);
  if (!until(
          run, [&] { return ended(writer1) && ended(writer2) && ended(reader); }, 5,
          "the writers and the reader to end"))
    return;
  // Placed after the last end and before the checks: data_of and the writers' lines are judged
  // below by what the runner has read up to this point.
  read_terminals(run, false);
  // Each writer writes its records whole: the reader gets them all, none split.
  const std::string record = expected::fifo_record(), got = data_of(run, reader);
  // This local hides the function records() in the rest of fifo; here it is the number of records
  // both writers owe together.
  size_t records = 2 * static_cast<size_t>(expected::fifo_records); // fifowrite1's and fifowrite2's
  // The total is compared first, then each piece in steps of one record. A record split by the
  // other writer's bytes would leave the size right and still fail in the loop, at the first piece
  // that differs.
  bool whole = got.size() == records * record.size();
  for (size_t k = 0; whole && k < got.size(); k += record.size())
    whole = got.compare(k, record.size(), record) == 0;
  expect(run, whole,
         format("the reader gets %zu bytes, %zu whole records \"hello\\0\" (it got %zu bytes)", records * record.size(),
                records, got.size()));
  expect_lines(run, writer1, {});
  // fifowrite2 has to print one line for each record it writes, fifo_records in all, where
  // fifowrite1 prints none.
  expect_lines(run, writer2, std::vector<std::vector<std::string>>(expected::fifo_records, {""}));
  expect_status(run, writer1, exit_status(0), "main returns 0");
  expect_status(run, writer2, exit_status(0), "main returns 0");
  expect_status(run, reader, exit_status(0), "end of file");
}

// One of the copier's two files as the runner finds it, beside the kernel's
// objects: its size.
static void look_at_file(scenario_run &run, const char *name, const char *how) {
  // Makes an object_change event by hand and sends it through post, so the size of a file shows on
  // the timeline in the kernel's lane beside the semaphores, segments and queues.
  struct stat st;
  event e;
  e.t = now(run);
  e.what = event::kind::object_change;
  e.lane = e.label = kernel_lane;
  e.object = name;
  if (stat((run.dir + "/" + name).c_str(), &st) == 0) {
    // The size is the event's one value. When stat fails, the event carries no value and no text
    // and is marked `gone` instead.
    e.values = {static_cast<long>(st.st_size)};
    e.text = how;
  } else {
    e.gone = true;
  }
  post(run, e);
}

// Writes a source of known content, lets forkcopy copy it, and judges the target by three facts in
// turn: the same bytes in number and kind, none too early, and then, only shown and not judged,
// which bytes came late.
static void forkcopy(scenario_run &run) {
  // Has the name of the function line() and hides it here, so no text from expected/ can be cut
  // with it inside this function. It is 63 bytes long: 26 + 26 letters, 10 digits and the newline.
  const std::string line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  std::string source;
  // Adds whole lines until there is enough: 317 of them make 19971 bytes, the 318th makes 20034.
  // The resize then cuts back to 20000, so the source ends after 29 bytes of its last line, with
  // no newline.
  while (source.size() < 20000)
    source += line;
  source.resize(20000);
  FILE *f = fopen((run.dir + "/source").c_str(), "w");
  bool written = f && fwrite(source.data(), 1, source.size(), f) == source.size();
  if (f)
    (void)fclose(f);
  // expect gives back what it judged, so a failure is recorded and also ends the script: without a
  // source there is nothing for forkcopy to copy.
  if (!expect(run, written, "the runner writes the source"))
    return;
  say(run, "source: 20000 bytes, the alphabet and the digits line after line");
  look_at_file(run, "source", "as the runner wrote it");
  if (!stop_before(run, {"the runner wrote the source: 20000 bytes, the alphabet and the digits line after line",
                         "the source's first lines",
                         {"head -n 3 " + run.dir + "/source"},
                         "run ./forkcopy source target: parent and child copy through the offsets they share"}))
    return;
  process &copier = start(run, "forkcopy", {"./forkcopy", "source", "target"});
  if (!until(
          run, [&] { return ended(copier); }, 10, "forkcopy to end"))
    return;
  expect_status(run, copier, exit_status(0), "both processes copied to the end");
  look_at_file(run, "target", "as forkcopy left it");
  if (!stop_before(run, {"forkcopy's parent and child copied the source a byte at a time through the offsets they "
                         "share, and ended",
                         "whether the target is the source byte for byte: cmp names the first byte that differs "
                         "(status 1), or says nothing (status 0, an exact copy this time)",
                         {"cd " + run.dir + " && cmp source target; echo \"cmp: status $?\""},
                         "the runner compares the two and shows the bytes that changed places"}))
    return;
  std::string target = sandbox::read_file(run.dir + "/target");
  // Sorted copies are compared, so that only the bytes and how often each occurs count, and not
  // their places: "ba" passes for "ab", "aa" does not. `source` and `target` themselves stay
  // unsorted, as the checks of places below need them in order.
  std::string sorted_source = source, sorted_target = target;
  std::sort(sorted_source.begin(), sorted_source.end());
  std::sort(sorted_target.begin(), sorted_target.end());
  // A target with bytes lost or doubled ends the script here: comparing places makes sense only
  // when both hold the same bytes.
  if (!expect(
          run, sorted_source == sorted_target,
          format("the target holds every byte of the source once (%zu bytes for %zu)", target.size(), source.size())))
    return;
  expect(run, none_early(source, target),
         "no byte of the target lies more than one place before its place in the source");
  // The source and the target side by side where a byte came late, with ^
  // under its place in the source and under the place it took in the target.
  for (const copy_line &l : copy_lines(source, target)) {
    // Lines with the bytes and their ^ marks go out as figures, apart from the sentences about
    // them, which are said like other remarks.
    if (l.figure)
      figure(run, l.text);
    else
      say(run, l.text);
  }
}

// Counts exact matches, with bytes given without the newline. runpair needs the number and not
// just the presence, since its workers repeat the same line.
static long times_in(const std::vector<printed_line> &lines, const std::string &bytes) {
  return std::count_if(lines.begin(), lines.end(), [&](const printed_line &l) { return l.bytes == bytes; });
}

// runpair ends while one of its workers still runs, so this script has two ends to watch:
// runpair's own, and that of repeat2.out, which passes to the runner and is ended by it. The
// counts are taken last, when neither worker can print any more.
static void runpair(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the links runpair starts its workers by",
                         {"ls -l " + run.dir + "/repeat1.out " + run.dir + "/repeat2.out"},
                         "run ./runpair 1 hello 3 world"}))
    return;
  process &pair = start(run, "runpair", {"./runpair", "1", "hello", "3", "world"});
  if (!until(
          run, [&] { return ended(pair); }, 12, "runpair to end"))
    return;
  double end = pair.end_time;
  // Looked up by name because the runner did not start it: runpair did. It is null when no such
  // process was seen, so each check below tests the pointer before it follows it.
  const process *repeat1 = find_named(run, "repeat1.out");
  const std::string hello = line(expected::repeat_line("repeat1", "hello")),
                    world = line(expected::repeat_line("repeat2", "world"));
  // The workers write on runpair's terminal. repeat2.out's second line and
  // runpair's end both fall at 3 s, in either order; what follows the end
  // either way is repeat2.out adopted by the runner and asleep before its
  // third line, at 6 s. Waiting for that, not for a line after the end,
  // ends the scenario at 3 s every time.
  auto goes_on = [&](const process &p) {
    // Three facts together: the runner is its parent, so runpair is gone and the orphan was
    // adopted; it sleeps; and its line has been printed twice. The lines are counted on runpair's
    // terminal, since an untraced run cannot tell which process wrote them.
    return p.ppid == getpid() && waits_in(p, "sleep") && times_in(terminal_lines(run, pair), world) >= 2;
  };
  process *repeat2 = nullptr;
  // The single = is meant: each look searches again and keeps the result, so repeat2 is set once
  // the wait has returned true. An ended repeat2.out also ends the wait, and the check below then
  // reports it.
  if (!until(
          run, [&] { return (repeat2 = find_named(run, "repeat2.out")) && (ended(repeat2) || goes_on(*repeat2)); }, 5,
          "repeat2.out, adopted, to sleep after its second line"))
    return;
  expect(run, !ended(repeat2), "repeat2.out goes on after runpair has ended (" + how_ended(*repeat2) + ")");
  say(run, "runpair has ended, and repeat2.out goes on alone, adopted, until about 9 s; having seen it sleep before "
           "its next line, the runner ends it now");
  if (!stop_before(run, {"runpair's one wait returned when repeat1.out ended, and runpair ended; repeat2.out goes on",
                         format("repeat2.out's parent (PPID): the runner now, pid %d, as init would be", getpid()),
                         {format("ps -o pid,ppid,stat,comm -p %d", repeat2->pid)},
                         format("kill -TERM %d, the leftover repeat2.out", repeat2->pid)}))
    return;
  // A class may look for longer than repeat2.out has left to run.
  bool ended_alone = ended(repeat2);
  // Fixed once, after the stop, and used twice: here to send a signal only to a process still
  // running, and at the end to choose the status expected, 0 for its own return or SIGTERM for the
  // runner's signal.
  if (ended_alone)
    say(run, "repeat2.out ended by itself, after its last line, while the runner was stopped");
  else
    send_signal(run, *repeat2, SIGTERM, "left over by runpair");
  if (!until(
          run, [&] { return ended(repeat2); }, 5, "repeat2.out to end"))
    return;
  expect_status(run, pair, exit_status(0), "its one wait returned when repeat1.out ended");
  // From its own start, less any time the runner held it up: a class's
  // pause before it, or the runner stopped meanwhile, is not runpair's.
  double life = own_seconds(run, pair, {repeat1}), held = pair.end_time - pair.start_time - life;
  // `held` is the whole time from start to end less runpair's own: with 8.0 s in all and 3.1 s of
  // its own, 4.9 s were the runner's. Below a tenth of a second it is not worth a remark.
  if (held > 0.1)
    say(run, format("the runner held runpair or repeat1.out at a stop %.1f s of runpair's %.1f s (it was stopped, "
                    "or a hold); the check of runpair's pace leaves that out",
                    held, pair.end_time - pair.start_time));
  // Judges `life`, not the time on the clock, so a long pause of a class does not count as a slow
  // runpair. The bounds of 2 and 5 s leave room for a busy machine around the expected 3 s.
  expect(run, life > 2 && life < 5, format("runpair ends about 3 s after its start (%.1f s after it)", life));
  // The tenth of a second allows for the two ends lying close together: runpair ends as soon as
  // its wait returns, and the times are those the runner recorded.
  expect(run, repeat1 && ended(repeat1) && repeat1->end_time <= end + 0.1, "repeat1.out ended before runpair");
  auto shown = terminal_lines(run, pair);
  long hellos = times_in(shown, hello), worlds = times_in(shown, world);
  expect(run, hellos == 1, format("repeat1.out prints \"%s\" once (%ld times)", hello.c_str(), hellos));
  // At least two and not exactly two: the third line comes at about 6 s, and at a stop of --step
  // repeat2.out may live long enough to print it.
  expect(run, worlds >= 2,
         format("repeat2.out prints \"%s\" at 0 and 3 s at least (%ld times)", world.c_str(), worlds));
  // Traced, each line is its writer's: runpair itself writes nothing.
  if (run.config.traced)
    expect(run,
           pair.lines.empty() && repeat1 && times_in(repeat1->lines, hello) == 1 &&
               times_in(repeat2->lines, world) == worlds,
           "each line on runpair's terminal is written by the worker that prints it");
  // SIGTERM here is the raw wait status of a process killed by that signal, as against
  // exit_status(0) for one that returned. repeat2.out does not catch the signal, so its death by
  // it is the right end.
  if (ended_alone)
    expect_status(run, *repeat2, exit_status(0), "it printed its 3 lines and returned");
  else
    expect_status(run, *repeat2, SIGTERM, "the runner ended it");
}

// The pid a reply line of qclient names; 0 for another line.
static pid_t reply_pid(const std::string &bytes) {
  // Builds the reply line for pid 0 and drops its last character, the "0", which leaves the text
  // before the pid. This needs the pid to be the last thing on the line.
  std::string before_pid = line(expected::qclient_reply(0));
  before_pid.pop_back();
  if (!starts_with(bytes, before_pid))
    return 0;
  auto pid = static_cast<pid_t>(strtol(bytes.c_str() + before_pid.size(), nullptr, 10));
  // Builds the line again from the number just read and compares the whole: strtol stops at the
  // first character that is no digit, so "12x" would pass as 12 without this. 0 can stand for "no
  // reply" because no process here has that pid.
  return line(expected::qclient_reply(pid)) == bytes ? pid : 0;
}

// master starts both its children itself, so the script can neither order them nor know their pids
// beforehand. It therefore holds by name, finds the processes by name, and without an order
// accepts either of the two outcomes.
static void master(scenario_run &run) {
  if (!stop_before(run, {"nothing runs yet",
                         "the links master starts its children by",
                         {"ls -l " + run.dir + "/server.out " + run.dir + "/client.out"},
                         "run ./master, in a shell under luit (luit -encoding KOI8-R -- bash)"}))
    return;
  const std::string &order = run.config.order;
  // Placed before master starts, since its children may reach msgget at once. The pid is 0 because
  // client.out does not exist yet; the last argument asks for a hold at the call's entry, before
  // client.out can look for the queue.
  if (order == "server-first") {
    run.source->hold(0, "client.out", "msgget", true);
    say_order(run, "client.out is held before its msgget until server.out has made the queue");
  }
  // The reverse: server.out must not make the queue while client.out can still find it, so it is
  // held at the entry of its own msgget.
  if (order == "client-first") {
    run.source->hold(0, "server.out", "msgget", true);
    say_order(run, "server.out is held before its msgget until client.out has ended");
  }
  process &launcher = start(run, "master", {"./master"});
  if (!order.empty()) {
    bool server_first = order == "server-first";
    const char *waiter = server_first ? "client.out" : "server.out";
    process *held = nullptr;
    // Waits for two things: that the held process has arrived at its msgget, and that the other
    // has done its part, which is the queue for server-first and client.out's end for
    // client-first. Letting go before the first is true would leave a hold to catch it afterwards.
    if (!until(
            run,
            [&] {
              held = find_named(run, waiter);
              const process *other = find_named(run, server_first ? "server.out" : "client.out");
              return held && run.source->kept(held->pid) &&
                     (server_first ? run.model.objects.now.msg.has_value() : other && ended(other));
            },
            5, server_first ? "server.out's queue" : "client.out to end"))
      return;
    say_order(run, std::string(server_first ? "the queue is there" : "client.out has ended") + ": the runner lets " +
                       waiter + " go on");
    // `held` was set by the wait above, which returns true only with a process found. For
    // server-first this must come before the wait for master, which ends only after client.out
    // has.
    run.source->let_go(held->pid);
  }
  if (!until(
          run, [&] { return ended(launcher); }, 5, "master to end"))
    return;
  expect_status(run, launcher, exit_status(0), "its one wait returned when client.out ended");
  process *server = nullptr;
  if (!until(
          run, [&] { return (server = find_named(run, "server.out")) != nullptr; }, 2, "server.out to be found"))
    return;
  expect(run, !ended(server), "server.out goes on after master has ended");
  // Nothing orders the two: the client may open the queue before the server has made it.
  pid_t got = 0;
  // Searches all lines of master's terminal, whoever wrote them, so it works untraced as well.
  // `got` stays 0 when no line has the shape of a reply, and the check below fails on that.
  for (const auto &l : terminal_lines(run, launcher))
    if (pid_t pid = reply_pid(l.bytes))
      got = pid;
  const process *client = find_named(run, "client.out");
  if (run.config.traced)
    expect(run, launcher.lines.empty() && client && client->lines.size() == 1,
           "the reply line on master's terminal is written by client.out");
  // With an order only one outcome is right, so it is checked here by the exact pid. Without one,
  // the check below asks only for some reply, and the remark after it says which outcome came
  // about.
  if (order == "server-first")
    expect(run, got == server->pid, "client.out, started after the queue was made, prints server.out's pid");
  if (order == "client-first")
    expect(run, client && got == client->pid, "client.out, with no queue yet, prints its own pid");
  if (expect(run, got != 0, "client.out prints the pid of the reply")) {
    if (got == server->pid)
      say(run, format("client.out got its reply from server.out, pid %d", got));
    else
      say(run,
          format("client.out ran before server.out had made the queue: no reply, so it printed its own pid, %d", got));
  }
  // Its early end has already failed the check above; there is no process left to stop at or to
  // send a signal to.
  if (ended(server))
    return;
  // Lets the server come to its sleep, so that the stop shows it in msgrcv and the SIGTERM meets
  // it there.
  until(
      run, [&] { return waits_in(server, "msgrcv"); }, 2, "server.out to wait in msgrcv");
  if (!stop_before(run, {"master's one wait returned when client.out ended, and master ended; server.out is left",
                         "server.out asleep in msgrcv, its parent now the runner; its queue",
                         {format("ps -o pid,ppid,stat,wchan:16,comm -p %d", server->pid), in_namespace(run, "ipcs -q")},
                         format("kill -TERM %d, the leftover server.out", server->pid)}))
    return;
  send_signal(run, *server, SIGTERM, "left over by master");
  if (!until(
          run, [&] { return ended(server); }, 5, "server.out to end"))
    return;
  expect_status(run, *server, exit_status(0), "it removes the queue on SIGTERM");
  expect(run, !run.model.objects.now.msg, "server.out removes the queue on SIGTERM: none is left under key 75");
}

// Rebuilds by hand what a shell does for a pipeline: sleep gets a process group, and sigself is
// put into the same one. The SIGINT sigself sends to its group then reaches both, and their two
// statuses show who caught it.
static void sigself(scenario_run &run) {
  if (!stop_before(
          run, {"nothing runs yet", "", {}, "start sleep 30, the first process of the pipeline sleep 30 | ./sigself"}))
    return;
  process &sleeper = start(run, "sleep", {"sleep", "30"});
  // The sleeper must be running its sleep call before sigself starts; the signal would otherwise
  // meet a process that is not yet the sleep the scenario is about.
  if (!until(
          run, [&] { return waits_in(sleeper, "sleep"); }, 5, "sleep to sleep"))
    return;
  if (!stop_before(run, {format("sleep 30 sleeps, in a process group of its own, %d", sleeper.group),
                         "its process group (PGID), which sigself will join",
                         {format("ps -o pid,pgid,stat,comm -p %d", sleeper.pid)},
                         "start sigself in the same group: it sends SIGINT to the whole group, and catches its own"}))
    return;
  // A class may look for longer than sleep's 30 s: its group is gone then.
  bool slept_out = ended(sleeper);
  // Decides the rest of the script: sigself's group just below, and the status expected of sleep
  // at the end.
  if (slept_out)
    say(run, "sleep 30 ended by itself while the runner was stopped: sigself starts alone, in a group of its own");
  // The last argument is the process group to join, and 0 gives sigself one of its own. A group
  // whose members have all gone can no longer be joined, so the old number is passed only while
  // sleep is still there.
  process &self = start(run, "sigself", {"./sigself"}, slept_out ? 0 : sleeper.group);
  if (!until(
          run, [&] { return ended(self) && ended(sleeper); }, 5, "sigself and sleep to end"))
    return;
  expect_status(run, self, exit_status(0), "it caught its own SIGINT in cher");
  // After a full 30 s sleep returned by itself with 0. Otherwise its status has to be SIGINT
  // itself, a death by the signal and not an exit, because sleep does not catch it.
  if (slept_out)
    expect_status(run, sleeper, exit_status(0), "its 30 s were over");
  else
    expect_status(run, sleeper, SIGINT, "SIGINT's default action, in sigself's process group");
  expect_lines(run, self, {});
}

// The table is built at the first call and lives until the program ends. main and
// scenario_with_order keep pointers to its rows and compare them, so it must stay one table that
// is never copied or changed.
const std::vector<scenario> &scenarios() {
  // The first list of names in a row holds the names its script uses for the processes, the second
  // the program files: msg has qclient#1 and qclient#2 but one qclient, and the runner's reader
  // and sleep are in no second list. An order's name is compared as text in the scripts, so it
  // must be spelled the same here and there; a row without orders leaves that list out.
  static const std::vector<scenario> table = {
      {"sem",
       "the semaphore pair: gate1 waits in semop until gate2 lowers semaphore 0",
       {"gate1", "gate2"},
       {"gate1", "gate2"},
       {"terminal 1   luit -encoding KOI8-R -- ./gate1",
        "terminal 2   luit -encoding KOI8-R -- ./gate2    # once gate1 has printed its second line"},
       10,
       sem,
       {{"gate2-first", "gate1 held at its semop's return until gate2 has ended: its last line is 2 3 4"},
        {"gate1-first", "gate2 held at its semop's return until gate1 has ended: gate1's last line is 0 3 4"}}},
      {"shm",
       "the shared memory pair: seg2 polls for seg1's segment, lists its words and hangs seg1 up",
       {"seg2", "seg1"},
       {"seg1", "seg2"},
       {"terminal 1   luit -encoding KOI8-R -- ./seg2    # silent: it polls for the segment",
        "terminal 2   luit -encoding KOI8-R -- ./seg1"},
       40,
       shm},
      {"msg",
       "the message queue: qserver answers two qclients with its pid, and SIGTERM ends it",
       {"qserver", "qclient#1", "qclient#2"},
       {"qserver", "qclient"},
       {"terminal 1   ./qserver", "terminal 2   luit -encoding KOI8-R -- bash    # a shell that shows KOI8-R; in it:",
        "terminal 2   ./qclient & ./qclient; wait",
        "terminal 2   kill -TERM PID     # PID: qserver's, as the clients print it"},
       10,
       msg},
      {"fifo",
       "the named pipe: two writers wait in their open until a reader comes, then write whole records",
       {"fifomake", "fifowrite1", "fifowrite2", "reader"},
       {"fifomake", "fifowrite1", "fifowrite2"},
       {"terminal 1   ./fifomake; ./fifowrite1 & ./fifowrite2",
        "terminal 2   od -c fifo     # the reader; both writers wait in their open until it comes"},
       10,
       fifo},
      {"forkcopy",
       "the copier: parent and child share the offsets of the source and the target",
       {"forkcopy"},
       {"forkcopy"},
       {"yes abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 | head -c 20000 > source",
        "./forkcopy source target; cmp source target"},
       15,
       forkcopy},
      {"runpair",
       "the workers: runpair starts repeat1.out and repeat2.out and ends with the first of them",
       {"runpair", "repeat1.out", "repeat2.out"},
       {"runpair", "repeat1.out", "repeat2.out"},
       {"./runpair 1 hello 3 world   # the prompt returns after about 3 s; repeat2.out goes on to about 9 s"},
       25,
       runpair},
      {"master",
       "the client and server launcher: master starts server.out and client.out and ends with the client",
       {"master", "server.out", "client.out"},
       {"master", "server.out", "client.out"},
       {"luit -encoding KOI8-R -- bash   # a shell that shows KOI8-R (run master in it, not under luit itself)",
        "./master                      # it ends with client.out; server.out runs on",
        "ps -o pid,cmd -C server.out   # server.out's PID: kill -TERM PID ends it and removes the queue",
        "# client.out prints its own pid, not the server's, when it ran before server.out had made the queue"},
       10,
       master,
       {{"server-first", "client.out held before its msgget until the queue is made: it prints the server's pid"},
        {"client-first", "server.out held before its msgget until client.out has ended: it prints its own pid"}}},
      {"sigself",
       "the signal: sigself sends SIGINT to its own process group, catches it, and a sleeping sibling dies",
       {"sleep", "sigself"},
       {"sigself"},
       {"sleep 30 | ./sigself    # in an interactive bash, which keeps itself out of the pipeline's group",
        "echo ${PIPESTATUS[@]}   # 130 0: SIGINT ended sleep; bash would drop it from the line above"},
       10,
       sigself},
  };
  return table;
}

const scenario *scenario_with_order(const std::string &name) {
  // Gives the first row that has the name, so an order's name may occur only once in the whole
  // table. The loop runs over references, and the address returned is therefore the table's own
  // row, which main looks for among the chosen ones.
  for (const scenario &sc : scenarios())
    for (const auto &o : sc.orders)
      if (name == o.first)
        return &sc;
  return nullptr;
}
