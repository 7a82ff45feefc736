// Hostile input to sigself: every argument form.

#include "hostile.h"

namespace {

using namespace lab;

std::vector<row> rows() {
  return {
      {"sigself_ignores_every_argument_form", with("sigself", junk), nullptr, ends(0), prints(""), nullptr},
  };
}

TEST_P(hostile, input) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(sigself, hostile, ::testing::ValuesIn(rows()), row_name);

} // namespace
