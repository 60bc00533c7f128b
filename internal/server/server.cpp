#include "internal/server/server.hpp"

#include <string>

#include "internal/ops/program.hpp"
#include "platform/cache/answers.hpp"

namespace server {

std::size_t RouteClass(const platform::files::Tree& files, const platform::http::Request& r, int status) {
  enum { kStatic, kHome, kPage, kRedirect, kOther, kKept };
  // The path as the handlers left it: the language wrapper took its prefix off.
  const std::string& path = r.url->path;
  if (status >= 300 && status < 400) return kRedirect;
  if (path.size() > 1) {
    const auto [entry, err] = files.Stat(std::string_view(path).substr(1));
    if (!err && !entry->dir) return kStatic;
  }
  // A kept answer left the path as it arrived: the handlers that would rewrite it did not run.
  if (platform::cache::AnsweredFromKept(r)) return kKept;
  if (path == "/") return kHome;
  return status == 404 ? kOther : kPage;
}

void WriteCacheMetrics(const platform::cache::Counters& stats, platform::metrics::Text& out) {
  const auto count = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
  const struct {
    const char* name;
    const char* type;
    const char* help;
    std::uint64_t value;
  } families[] = {
      {"quillmere_content_cache_hits_total", "counter", "Reads answered from the content cache, fresh.", stats.hits},
      {"quillmere_content_cache_stale_total", "counter", "Reads answered from the content cache past CONTENT_MAX_AGE.",
       stats.stale},
      {"quillmere_content_cache_misses_total", "counter", "Reads that waited for the content server.", stats.misses},
      {"quillmere_content_cache_answer_hits_total", "counter", "Finished answers sent from the content cache.",
       stats.answer_hits},
      {"quillmere_content_cache_answers_kept_total", "counter", "Finished answers rendered and kept in the content cache.",
       stats.answers_kept},
      {"quillmere_content_cache_entries", "gauge", "Entries the content cache holds.", stats.entries},
      {"quillmere_content_cache_bytes", "gauge", "Bytes the content cache holds.", stats.kept_bytes},
  };
  for (const auto& f : families) {
    out.Family(f.name, f.type, f.help);
    out.Sample(f.name, {}, count(f.value));
  }
}

platform::http::Listeners NewServer(const settings::Settings& s) {
  Server srv{s};
  ops::Program program{
      .port = s.port,
      .handler = srv.RegisterRoutes(),
      .route_classes = {std::begin(kRouteClasses), std::end(kRouteClasses)},
      .classify = [files = srv.files](const platform::http::Request& r,
                                      int status) { return RouteClass(*files, r, status); },
      .sources = {.content = srv.content.client},
  };
  if (const auto cache = srv.content.cache) {
    // The home page begins with the content folder's listing.
    program.sources.cache_answers = [cache] { return cache->CanAnswer("/"); };
    program.sources.families = [cache](platform::metrics::Text& out) { WriteCacheMetrics(cache->Stats(), out); };
  }
  return ops::Assemble(s, std::move(program));
}

}  // namespace server
