// Writes the embedded static files into a folder, at their served paths, so that a reference
// server can serve the very same bytes: bench_static_dump DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/resource.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto [tree, err] = web::GetStaticFS();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  int files = 0;
  platform::Error walk = tree.WalkDir(
      ".", [&](std::string_view path, const platform::files::Entry& e, const platform::Error& werr) {
        if (werr) return werr;
        if (e.dir) return platform::Error();
        const std::filesystem::path out = root / std::string(path);
        std::filesystem::create_directories(out.parent_path());
        std::ofstream f(out, std::ios::binary);
        f.write(e.data.data(), static_cast<std::streamsize>(e.data.size()));
        if (!f) return platform::NewError("write " + out.string());
        std::printf("/%.*s\n", static_cast<int>(path.size()), path.data());
        ++files;
        return platform::Error();
      });
  if (walk) {
    std::fprintf(stderr, "%s\n", walk.Text().c_str());
    return 1;
  }
  return files > 0 ? 0 : 1;
}
