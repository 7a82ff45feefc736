// The runner's log of --json as the tests read it: one event a line.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace scenario_tests {

// The events of the file at `path`, in order; a line that is no JSON object
// fails the test.
inline std::vector<nlohmann::json> read_json_log(const std::string &path) {
  std::vector<nlohmann::json> all;
  std::ifstream in(path);
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /* allow_exceptions */ false);
    EXPECT_TRUE(j.is_object()) << path << " line " << n << " is no JSON object: " << line;
    if (j.is_object())
      all.push_back(j);
  }
  return all;
}

} // namespace scenario_tests
