// What forkcopy's two processes made of the target: the bytes that landed
// late, found by walking the target along the source, and shown beside it.
#pragma once

#include <string>
#include <vector>

// No byte of the target lies more than one place before its place in the
// source: the first j+1 bytes written come from the first j+2 read.
bool none_early(const std::string &source, const std::string &target);
// One line of the view: a note of the runner's, or a figure drawn as it is.
struct copy_line {
  bool figure;
  std::string text;
};

// What the view says of the target: how many bytes landed late, the first
// two of them in words, and windows of the source and the target around them.
std::vector<copy_line> copy_lines(const std::string &source, const std::string &target);
