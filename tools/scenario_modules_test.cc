// The runner's shape: its modules under tools/scenario/ (a header and the
// file of the same name) include one another one way only, so each can be
// read, and tried, with only what is below it. A circle (run.h including
// processes.h while processes.cc includes run.h) is a failure that names it.

#include <dirent.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Module -> the modules its files include ("run.cc" and "run.h" are "run").
std::map<std::string, std::set<std::string>> includes(const std::string &dir) {
  std::set<std::string> files;
  DIR *d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (!d)
    return {};
  while (const dirent *e = readdir(d)) {
    std::string name = e->d_name;
    bool source = std::regex_match(name, std::regex(R"(.+\.(h|cc))"));
    if (source && !std::regex_match(name, std::regex(R"(.+_test\.cc)")))
      files.insert(name);
  }
  closedir(d);
  auto module = [](const std::string &file) { return file.substr(0, file.rfind('.')); };
  std::map<std::string, std::set<std::string>> graph;
  std::regex include(R"re(^\s*#\s*include\s+"([^"/]+)")re");
  for (const std::string &f : files) {
    std::string file = dir;
    file += "/" + f;
    std::ifstream in(file);
    graph[module(f)];
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, include) && files.count(m[1]) && module(m[1]) != module(f))
        graph[module(f)].insert(module(m[1]));
    }
  }
  return graph;
}

// A circle through `from`, as "a -> b -> a", or "".
std::string circle(const std::map<std::string, std::set<std::string>> &graph, const std::string &from) {
  std::vector<std::string> path{from};
  std::set<std::string> seen;
  std::string found;
  std::function<void(const std::string &)> walk = [&](const std::string &at) {
    for (const std::string &next : graph.at(at)) {
      if (!found.empty())
        return;
      if (next == from) {
        for (const std::string &p : path)
          found += p + " -> ";
        found += from;
        return;
      }
      if (graph.count(next) && seen.insert(next).second) {
        path.push_back(next);
        walk(next);
        path.pop_back();
      }
    }
  };
  walk(from);
  return found;
}

TEST(scenario_modules, include_one_another_one_way_only) {
  auto graph = includes(LAB_SCENARIO_SOURCES);
  ASSERT_GT(graph.size(), 10u) << "the runner's files, in " << LAB_SCENARIO_SOURCES;
  for (const auto &[module, _] : graph)
    EXPECT_EQ(circle(graph, module), "") << "a circle of includes through " << module;
}

} // namespace
