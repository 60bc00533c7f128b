// Build step: writes a file's gzip (level 9) and brotli (quality 11) encodings beside it, so
// that the embedded tree carries them and no answer spends time compressing a static file.
//   precompress <input> <output.gz> <output.br>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/compress/compress.hpp"

namespace {

bool WriteFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: precompress <input> <output.gz> <output.br>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "precompress: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const struct {
    std::string_view coding;
    int level;
    const char* output;
  } outputs[] = {{platform::compress::kGzip, 9, argv[2]}, {platform::compress::kBrotli, 11, argv[3]}};
  for (const auto& o : outputs) {
    auto [encoded, err] = platform::compress::Encode(o.coding, data, o.level);
    if (!err) {
      // The bytes go into the program: make sure they stand for exactly the file.
      auto [decoded, derr] = platform::compress::Decode(o.coding, encoded);
      if (derr || decoded != data) err = platform::NewError("the encoding does not decode to the input");
    }
    if (err || !WriteFile(o.output, encoded)) {
      std::fprintf(stderr, "precompress: %s: %s\n", o.output, err ? err.Text().c_str() : "cannot write");
      return 1;
    }
  }
  return 0;
}
