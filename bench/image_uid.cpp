// Prints the image identifier of each path given, one a line, for bench/images.sh.
#include <cstdio>

#include "internal/components/images/uid.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto [uid, err] = images::UIDFromPath(argv[i]);
    if (err) {
      std::fprintf(stderr, "%s: %s\n", argv[i], err.Text().c_str());
      return 1;
    }
    std::printf("%s\n", uid.c_str());
  }
  return 0;
}
