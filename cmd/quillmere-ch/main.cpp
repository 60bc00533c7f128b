#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/page/preview.hpp"
#include "internal/components/translate/resource.hpp"
#include "internal/server/server.hpp"
#include "internal/settings/settings.hpp"
#include "platform/http/run.hpp"

namespace {

// "--preview-url FOLDER": the draft's preview address at SITE_URL in every language, one a line,
// for its owner to pass on. The key stays in the environment; only tokens made from it are
// printed.
int printPreview(const settings::Settings& s, std::string_view folder) {
  if (s.preview_key.empty()) {
    std::fputs("PREVIEW_KEY is not set: drafts have no preview address\n", stderr);
    return 1;
  }
  if (folder.empty() || folder.find('/') != std::string_view::npos) {
    std::fputs("usage: quillmere-ch --preview-url FOLDER (a page folder's name)\n", stderr);
    return 2;
  }
  std::vector<std::string> langs = translate::New()->SupportedLanguages();
  std::sort(langs.begin(), langs.end());
  for (const std::string& lang : langs) {
    std::printf("%s%s\n", s.site_url.c_str(), page::PreviewPath(s.preview_key, lang, folder).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-answer must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const settings::Settings s = settings::Load();
  if (s.content_max_age > 0) {
    // What the content cache lets go of must go back to the system, so that CONTENT_CACHE_MB
    // bounds the process: by default the allocator keeps up to eight heaps per core, each
    // holding on to what its threads once freed (a 4 MiB cache churned over 1,000 pages left
    // 335 MiB resident), and raises its threshold for mapping large blocks once one is freed.
    // Two heaps, and finished answers of 256 KiB or more mapped on their own; set before the
    // first thread starts.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--preview-url") return printPreview(s, argc == 3 ? argv[2] : "");
  // Before the first thread starts, which would otherwise take a stop signal's default.
  if (s.shutdown_grace > 0) platform::http::HoldStopSignals();
  auto listeners = server::NewServer(s);
  return platform::http::Run(listeners, {.shutdown_grace = std::chrono::seconds(s.shutdown_grace)});
}
