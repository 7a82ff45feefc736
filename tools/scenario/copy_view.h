// What forkcopy's two processes made of the target: the bytes that landed
// late, found by walking the target along the source, and shown beside it.
#pragma once

#include <string>

struct scenario_run;

// No byte of the target lies more than one place before its place in the
// source: the first j+1 bytes written come from the first j+2 read.
bool none_early(const std::string &source, const std::string &target);
// The source and the target side by side where a byte came late, with ^
// under its place in the source and under the place it took in the target.
void show_copy(scenario_run &run, const std::string &source, const std::string &target);
