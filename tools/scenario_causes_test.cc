// The causes the runner gives, read from its --json log, not from its text:
// each kernel change put down to the process and the call (or the end) that
// made it. The scenarios run several times, side by side. (Each "(X returns)"
// closing exactly one "(waits in X)" is a fact of every timeline, held in
// scenario_facts_test.cc against each of its runs.)

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "json_log.h"
#include "scenario_fixture.h"

namespace {

using namespace scenario_tests;
using nlohmann::json;

struct scenario_causes : scenario {
  // `runs` runs of `name`, side by side (one after another where they
  // would share key 75: no namespace of their own); each run's log.
  std::vector<std::vector<json>> logs_of(const std::string &name, int runs) {
    std::vector<lab::proc> ps;
    ps.reserve(static_cast<size_t>(runs));
    for (int i = 0; i < runs; i++) {
      ps.push_back(start({"--plain", "--json", path(name + std::to_string(i) + ".jsonl"), name}));
      if (!lab::own_namespace())
        ps.back().wait(40s);
    }
    std::vector<lab::proc *> all;
    all.reserve(ps.size());
    for (lab::proc &p : ps)
      all.push_back(&p);
    EXPECT_TRUE(all_end(all, 40s));
    std::vector<std::vector<json>> logs;
    for (int i = 0; i < runs; i++) {
      EXPECT_EQ(ps[static_cast<size_t>(i)].wait(40s), status::exit_code(0)) << ps[static_cast<size_t>(i)].out();
      logs.push_back(read_json_log(path(name + std::to_string(i) + ".jsonl")));
    }
    return logs;
  }
};

// The set's values, each with who made it: 2 3 4 by gate1's semop, 0 3 4 by
// gate2's, and the 2 gate2 took given back by the kernel at gate2's end.
TEST_F(scenario_causes, every_change_of_the_set_has_its_maker) {
  for (const auto &log : logs_of("sem", 4)) {
    std::map<pid_t, std::string> label;
    for (const json &e : log)
      if (e.value("kind", "") == "started")
        label[e.value("pid", 0)] = e.value("label", "");
    bool traced = true;
    for (const json &e : log)
      traced = traced && e.value("text", "").find("cannot trace here") == std::string::npos;
    if (!traced)
      GTEST_SKIP() << "no tracer here: the changes have no cause";
    struct seen {
      std::string by, call, kind;
    };
    std::vector<std::pair<std::vector<long>, seen>> changes;
    for (const json &e : log)
      if (e.value("kind", "") == "object_change" && e.value("object", "") == "sem" && e.contains("cause")) {
        const json &c = e["cause"];
        changes.push_back({e.value("values", std::vector<long>{}),
                           {label[c.value("pid", 0)], c.value("call", ""), c.value("kind", "")}});
      }
    auto find = [&](const std::vector<long> &values, const std::string &kind) -> const seen * {
      for (const auto &[v, s] : changes)
        if (v == values && s.kind == kind)
          return &s;
      return nullptr;
    };
    const seen *raised = find({2, 3, 4}, "call");
    ASSERT_NE(raised, nullptr) << "no 2 3 4 made by a call";
    EXPECT_EQ(raised->by + " " + raised->call, "gate1 semop");
    const seen *lowered = find({0, 3, 4}, "call");
    ASSERT_NE(lowered, nullptr) << "no 0 3 4 made by a call";
    EXPECT_EQ(lowered->by + " " + lowered->call, "gate2 semop");
    // Unless gate1 removed the set first.
    bool undone = false, removed_first = false, gate2_ended = false;
    for (const json &e : log) {
      if (e.value("kind", "") == "ended" && label[e.value("pid", 0)] == "gate2")
        gate2_ended = true;
      if (e.value("kind", "") == "object_change" && e.value("object", "") == "sem" && e.value("gone", false))
        removed_first = !gate2_ended;
    }
    for (const auto &[v, s] : changes)
      undone = undone || (s.kind == "undo" && s.by == "gate2" && !v.empty() && v[0] == 2);
    EXPECT_TRUE(undone || removed_first) << "the kernel gives gate2's 2 back at its end, and the log says so";
  }
}

// A message handed straight to a waiting msgrcv changes no count; its send
// and its receipt are the heart of the scenario all the same: both shown,
// without --trace, as the kernel's, for each client.
TEST_F(scenario_causes, each_message_sent_and_received_is_shown) {
  for (const auto &log : logs_of("msg", 3)) {
    std::map<pid_t, std::string> label;
    std::map<std::string, int> sends, receipts;
    for (const json &e : log) {
      if (e.value("kind", "") == "started")
        label[e.value("pid", 0)] = e.value("label", "");
      if (e.value("text", "").find("cannot trace here") != std::string::npos)
        GTEST_SKIP() << "no tracer here";
      if (e.value("kind", "") != "object_change" || e.value("object", "") != "msg" || !e.contains("cause"))
        continue;
      std::string by = e["cause"].value("by", ""), call = e["cause"].value("call", "");
      sends[by] += call == "msgsnd";
      receipts[by] += call == "msgrcv";
    }
    for (const auto &[pid, name] : label)
      if (name.compare(0, 7, "qclient") == 0) {
        EXPECT_EQ(sends[name], 1) << name << "'s request";
        EXPECT_EQ(receipts[name], 1) << name << "'s reply";
      }
    EXPECT_EQ(sends["qserver"], 2) << "qserver's two replies";
    EXPECT_EQ(receipts["qserver"], 2) << "qserver's two requests";
  }
}

} // namespace
