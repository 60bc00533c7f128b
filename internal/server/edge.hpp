#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/webdav/store.hpp"

// EDGE_PURGE: what the site tells the shared caches in front when its content changed, and how
// long it lets them keep its page answers.
namespace server {

// The site's addresses whose answers depend on the content at `content_path`, as the content
// cache names it ("/" for the content folder's listing, "/uid/" for a page folder's, a file's
// path below it): the home pages, the language-less "/" that redirects to them, the sitemap
// and the feeds for any change, and for one inside a page folder that page in every language
// and its language-less address.
std::vector<std::string> PurgeAddresses(std::string_view content_path, const std::vector<std::string>& languages);

// Cache-Control of the page answers with a shared cache that hears of every change: the
// browser's max-age stays, a shared cache may keep the answer `edge_max_age` (s-maxage), answer
// it stale for a minute while it asks again and through `stale_if_error` of the site's
// failures. An error answer (5xx) keeps the plain value: nothing would purge it.
platform::http::Middleware edgeCacheMiddleware(std::chrono::seconds max_age, std::chrono::seconds edge_max_age,
                                               std::chrono::seconds stale_if_error);

// Looks at everything a page is made of (the content folder's listing, each page folder's
// listing and its content files) through `store` every `every`, so that the content cache
// refreshes what is past its age even while the shared cache answers every visitor. A look at
// what is fresh asks the content server nothing. Stops when it goes away.
class ContentWatch {
 public:
  ContentWatch(std::shared_ptr<platform::webdav::Store> store, std::chrono::milliseconds every);
  ~ContentWatch();
  ContentWatch(const ContentWatch&) = delete;
  ContentWatch& operator=(const ContentWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One look of ContentWatch.
void LookAtContent(platform::webdav::Store& store);

}  // namespace server
