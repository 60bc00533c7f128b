#include "internal/server/routes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/components/page/resource.hpp"
#include "internal/components/translate/resource.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "internal/ops/program.hpp"
#include "internal/server/edge.hpp"
#include "internal/server/server.hpp"
#include "internal/server/static.hpp"
#include "internal/settings/settings.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/cache/answers.hpp"
#include "platform/cache/store.hpp"
#include "platform/files/server.hpp"
#include "platform/http/requestlog.hpp"
#include "platform/log/log.hpp"
#include "platform/purge/purge.hpp"
#include "platform/router/router.hpp"
#include "platform/webdav/client.hpp"
#include "web/components/presentation.hpp"
#include "web/layouts/render.hpp"
#include "web/resource.hpp"

namespace server {
namespace {

// The embedded files. The owned pages load the htmx extension from the site too, and their
// robots file names the sitemap; the tree's owner keeps that text alive.
std::shared_ptr<const platform::files::Tree> staticTree(const settings::Settings& s) {
  if (s.page_content != settings::PageContent::kMarkdown) {
    auto [tree, err] = web::GetStaticFS();
    if (err) platform::log::Fatal(err);
    return std::make_shared<const platform::files::Tree>(std::move(tree));
  }
  struct Owned {
    std::string robots;
    platform::files::Tree tree;
  };
  auto owned = std::make_shared<Owned>();
  owned->robots = ownedRobots(s.site_url);
  platform::Error err;
  std::tie(owned->tree, err) = web::GetOwnedStaticFS(owned->robots);
  if (err) platform::log::Fatal(err);
  return std::shared_ptr<const platform::files::Tree>(owned, &owned->tree);
}

}  // namespace

platform::http::Handler Server::RegisterRoutes() {
  auto mux = std::make_shared<platform::router::Mux>();
  const auto shared = staticTree(config);
  files = shared;
  registerStatic(*mux, shared);
  if (platform::Error refused = mux->Handle("/", registerOther(config, *mux, shared, content))) {
    platform::log::Fatal(refused);
  }
  return loggingMiddleware(templer::Middleware(mux->AsHandler()));
}

platform::http::Handler Server::loggingMiddleware(platform::http::Handler next) {
  return platform::http::LogRequests(std::move(next));
}

namespace {

// How often EDGE_PURGE's watch looks at the kept content: a change reaches the shared caches
// within CONTENT_MAX_AGE and this.
constexpr std::chrono::milliseconds kWatchEvery{250};

// The content cache, when CONTENT_MAX_AGE turns it on; null otherwise, and every read then goes
// to the content server. `on_change` hears what its refreshes found changed.
std::shared_ptr<platform::cache::Store> contentCache(const settings::Settings& s,
                                                     std::shared_ptr<platform::webdav::Client> client,
                                                     std::function<void(std::string_view)> on_change) {
  if (s.content_max_age <= 0) return nullptr;
  return std::make_shared<platform::cache::Store>(
      std::move(client),
      platform::cache::Options{.max_age = std::chrono::seconds(s.content_max_age),
                               .stale_if_error = std::chrono::seconds(s.content_stale_if_error),
                               .max_bytes = static_cast<std::size_t>(s.content_cache_mb) << 20,
                               .parallel = s.content_concurrency,
                               .clock = {},
                               .on_change = std::move(on_change)});
}

}  // namespace

platform::http::Handler registerOther(const settings::Settings& s, platform::router::Mux& outer,
                                      std::shared_ptr<const platform::files::Tree> tree, ContentReaders& readers) {
  auto mux = std::make_shared<platform::router::Mux>();

  auto webdavClient = ops::ContentClient(s);

  const auto languages = translate::New();
  // EDGE_PURGE: every change the cache's refreshes find is purged from the shared caches at the
  // addresses that depend on it, and a watch keeps those refreshes going while the shared
  // caches answer the visitors.
  std::shared_ptr<platform::purge::Purger> purger;
  std::function<void(std::string_view)> on_change;
  if (!s.edge_purge.empty()) {
    platform::purge::Options options;
    options.bases = s.edge_purge;
    purger = std::make_shared<platform::purge::Purger>(std::move(options));
    std::vector<std::string> codes = languages->SupportedLanguages();
    std::sort(codes.begin(), codes.end());
    on_change = [purger, codes](std::string_view path) { purger->Purge(PurgeAddresses(path, codes)); };
    platform::log::Info("purging edge caches", "bases", s.edge_purge, "s-maxage", s.edge_max_age);
  }
  const auto kept = contentCache(s, webdavClient, std::move(on_change));
  readers = {webdavClient, kept};
  std::shared_ptr<platform::webdav::Store> content = webdavClient;
  if (kept) content = kept;

  // The content mode, decided here once: the page service reads different data for it, the
  // handlers and views show the pages as the presentation says.
  const bool markdown = s.page_content == settings::PageContent::kMarkdown;
  auto pager = page::New(content, s.image_service_base_url, s.content_concurrency,
                         markdown ? page::ContentMode::kMarkdown : page::ContentMode::kPlaceholder,
                         static_cast<std::size_t>(s.content_file_max_kb) << 10);
  const components::Presentation look = markdown ? components::kOwned : components::kPlaceholder;
  auto [handler, err] = handlehome::New(*mux, pager, s.image_service_base_url, look, s.site_url, s.preview_key,
                                        languages->detectLanguage(""));
  if (err) platform::log::Fatal(err);
  const platform::http::Middleware pageCache =
      purger ? edgeCacheMiddleware(std::chrono::seconds(45), std::chrono::seconds(s.edge_max_age),
                                   std::chrono::seconds(s.content_stale_if_error))
             : cacheMiddleware(std::chrono::seconds(45));
  if (look.feeds) {
    // No language prefix: one sitemap names every language's pages.
    std::vector<std::string> codes = languages->SupportedLanguages();
    std::sort(codes.begin(), codes.end());
    const platform::http::Handler sitemap = [handler = handler, codes, fallback = languages->detectLanguage("")](
                                                platform::http::ResponseWriter& w, platform::http::Request& r) {
      handler->sitemap(w, r, codes, fallback);
    };
    // Kept as finished answers like the pages, in each coding: rendered and compressed once per
    // change of what it lists.
    const platform::http::Handler kept_sitemap =
        kept ? platform::cache::KeepAnswers(kept, {{"Accept-Encoding"}, [](const platform::http::Request& r) {
                                                      return std::string(layouts::Coding(r));
                                                    }})(layouts::Compressed(sitemap))
             : sitemap;
    if (platform::Error refused = outer.Handle("GET /sitemap.xml", pageCache(kept_sitemap))) {
      platform::log::Fatal(refused);
    }
  }

  if (platform::Error refused = mux->Handle("/", platform::files::FileServer(std::move(tree)))) {
    platform::log::Fatal(refused);
  }

  platform::http::Handler routes = mux->AsHandler();
  if (kept && look.feeds) {
    // The feeds are kept in each coding too, compressed once per change; inside the language
    // prefix each is "/feed.xml".
    routes = [routes, feeds = layouts::Compressed(routes)](platform::http::ResponseWriter& w,
                                                             platform::http::Request& r) {
      r.url->path == "/feed.xml" ? feeds(w, r) : routes(w, r);
    };
  }
  platform::http::Handler site = languages->Middleware(std::move(routes));
  if (kept) {
    // A feed ("/de/feed.xml") varies by its coding alone.
    const auto variant = [](const platform::http::Request& r) {
      const std::string_view path = r.url->path;
      const bool feed = path.ends_with("/feed.xml") && path.find('/', 1) == path.size() - 9;
      return feed ? std::string(layouts::Coding(r)) : layouts::Variant(r);
    };
    site = platform::cache::KeepAnswers(kept, {{std::string(layouts::kVary), "Accept-Encoding"}, variant})(
        std::move(site));
  }
  if (purger) {
    // The watch lives as long as the routes that need it.
    site = [watch = std::make_shared<ContentWatch>(kept, kWatchEvery), next = std::move(site)](
               platform::http::ResponseWriter& w, platform::http::Request& r) { next(w, r); };
  }
  return pageCache(std::move(site));
}

}  // namespace server
