// The runner's machine-readable log (--json FILE): every event of the run as
// one JSON object a line, typed as the manual page says, read back here with
// a JSON library instead of parsing the log.

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected/expected.h"
#include "harness.h"
#include "json_log.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;
using nlohmann::json;

struct scenario_json : scenario {
  std::vector<json> events(const std::string &file) { return read_json_log(path(file)); }

  static std::vector<json> of(const std::vector<json> &events, const std::string &kind, const std::string &label) {
    std::vector<json> out;
    for (const json &e : events)
      if (e.value("kind", "") == kind && e.value("label", "") == label)
        out.push_back(e);
    return out;
  }

  static std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes)
      s += std::string{digits[b >> 4], digits[b & 15]};
    return s;
  }
};

TEST_F(scenario_json, sem_run_as_typed_events) {
  auto p = start({"--plain", "--json", path("events.jsonl"), "sem"});
  ASSERT_EQ(p.wait(20s), status::exit_code(0)) << p.out() << p.err();
  auto all = events("events.jsonl");
  ASSERT_FALSE(all.empty()) << p.out();
  double last = -1;
  for (const json &e : all) {
    EXPECT_EQ(e.value("scenario", ""), "sem") << e.dump();
    ASSERT_TRUE(e.contains("t") && e["t"].is_number()) << e.dump();
    EXPECT_GE(e["t"].get<double>(), last) << "the events in the order of their time: " << e.dump();
    last = e["t"].get<double>();
  }

  // gate1's start: its program, on a terminal of its own, followed by the
  // tracer where the runner traces.
  bool traced = p.out().find("cannot trace here") == std::string::npos;
  auto starts = of(all, "started", "gate1");
  ASSERT_EQ(starts.size(), 1u) << p.out();
  EXPECT_EQ(starts[0].value("program", ""), "gate1") << starts[0].dump();
  EXPECT_EQ(starts[0].value("terminal", "").rfind("/dev/pts/", 0), 0u) << starts[0].dump();
  EXPECT_EQ(starts[0].value("group", 0), starts[0].value("pid", -1)) << starts[0].dump();
  EXPECT_EQ(starts[0].value("traced", !traced), traced) << starts[0].dump();

  // Each of gate2's lines, byte for byte, and its end.
  auto lines = of(all, "line", "gate2");
  ASSERT_EQ(lines.size(), 2u) << p.out();
  std::string first = expected::gate2_values(2, 3, 4);
  EXPECT_EQ(lines[0].value("bytes_hex", ""), hex(first.substr(0, first.size() - 1)));
  auto ends = of(all, "ended", "gate1");
  ASSERT_EQ(ends.size(), 1u) << p.out();
  EXPECT_EQ(ends[0].value("exit_code", -1), 0) << ends[0].dump();

  // The set as values: seen holding 2 3 4, and removed at the end.
  std::vector<json> sem;
  for (const json &e : all)
    if (e.value("kind", "") == "object_change" && e.value("object", "") == "sem")
      sem.push_back(e);
  ASSERT_FALSE(sem.empty()) << p.out();
  bool held_234 = false;
  for (const json &e : sem)
    held_234 = held_234 || e["values"] == json({2, 3, 4});
  EXPECT_TRUE(held_234) << "the set holds 2 3 4 while gate1 waits";
  EXPECT_TRUE(sem.front().value("made", false)) << sem.front().dump();
  EXPECT_TRUE(sem.back().value("gone", false)) << sem.back().dump();
  if (traced) {
    // Traced, each change has its cause: the removal is gate1's IPC_RMID.
    const json &cause = sem.back()["cause"];
    EXPECT_EQ(cause.value("kind", ""), "call") << sem.back().dump();
    EXPECT_EQ(cause.value("by", ""), "gate1") << sem.back().dump();
    EXPECT_EQ(cause.value("call", ""), "semctl") << sem.back().dump();
    EXPECT_EQ(cause.value("command", ""), "IPC_RMID") << sem.back().dump();
  }
}

// Sampled, seg1's segment lives about a millisecond: made, read by seg2,
// off the key and gone between two looks at the pace of a millisecond, so
// that no run saw it. Looked at every 50 us while anything runs, it is seen
// come and go; a look held up longer than its life (a loaded machine) still
// misses it, as sampling may: every run that sees it sees it made and gone,
// and of five runs one at least sees it.
TEST_F(scenario_json, sampled_shm_sees_the_segment_come_and_go) {
  int seen = 0;
  std::string outs;
  for (int run = 0; run < 5; run++) {
    std::string file = "shm-" + std::to_string(run) + ".jsonl";
    auto p = start({"--plain", "--sampled", "--json", path(file), "shm"});
    ASSERT_EQ(p.wait(20s), status::exit_code(0)) << p.out() << p.err();
    outs += p.out();
    std::vector<json> shm;
    for (const json &e : events(file))
      if (e.value("kind", "") == "object_change" && e.value("object", "") == "shm")
        shm.push_back(e);
    if (shm.empty())
      continue;
    seen++;
    EXPECT_TRUE(shm.front().value("made", false)) << "run " << run << ": " << shm.front().dump();
    EXPECT_TRUE(shm.back().value("gone", false)) << "run " << run << ": " << shm.back().dump();
  }
  EXPECT_GT(seen, 0) << "no run of five saw the segment\n" << outs;
}

TEST_F(scenario_json, a_file_it_cannot_write_is_an_error_before_any_run) {
  auto p = start({"--json", path("no/such/dir/events.jsonl"), "sem"});
  EXPECT_EQ(p.wait(10s), status::exit_code(1));
  EXPECT_NE(p.err().find("scenario: --json: cannot write"), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("== sem"), std::string::npos) << "no scenario runs: " << p.out();
}

} // namespace
