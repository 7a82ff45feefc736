// The scenario file reader fed any bytes, as a hand-in can hold: it must
// answer with steps or an error, never crash or hang. Built and run by
// .ci/fuzz under clang's libFuzzer, apart from the g++ build.

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "script_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto got = read_script(std::string_view(reinterpret_cast<const char *>(data), size));
  // What the runner does next with an accepted file: every command split again.
  if (auto *s = std::get_if<script>(&got))
    for (const auto &step : s->steps)
      for (const auto &word : step.argv)
        (void)split_words(word);
  return 0;
}
