// The fuzzer's corpus replayed without libFuzzer, in the ordinary build and
// under its sanitizers: every file of the directories given goes through
// the fuzz target once. .ci/fuzz is what searches for new inputs.

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[]) {
  int replayed = 0;
  for (int a = 1; a < argc; a++) {
    DIR *d = opendir(argv[a]);
    if (!d) {
      (void)fprintf(stderr, "replay: cannot read %s\n", argv[a]);
      return 1;
    }
    for (struct dirent *e; (e = readdir(d));) {
      if (e->d_name[0] == '.')
        continue;
      std::ifstream in(std::string(argv[a]) + "/" + e->d_name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      std::string s = bytes.str();
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size());
      replayed++;
    }
    closedir(d);
  }
  printf("replay: %d inputs, none crashed\n", replayed);
  return replayed > 0 ? 0 : 1;
}
