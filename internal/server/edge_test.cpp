#include "internal/server/edge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/recorder.hpp"

namespace server {
namespace {

TEST(PurgeAddresses, EveryAddressThatDependsOnTheChange) {
  const std::vector<std::string> everywhere = {"/", "/sitemap.xml", "/de/", "/de/feed.xml", "/en/", "/en/feed.xml"};
  const struct {
    const char* changed;
    std::vector<std::string> page;  // besides everywhere
  } cases[] = {
      {"/", {}},
      {"/alpha/", {"/de/alpha", "/en/alpha", "/alpha"}},
      {"/alpha/index.en.md", {"/de/alpha", "/en/alpha", "/alpha"}},
      {"/alpha/bilder/hafen.png", {"/de/alpha", "/en/alpha", "/alpha"}},
      {"/am see/", {"/de/am%20see", "/en/am%20see", "/am%20see"}},
      {"/_entwurf/index.md", {}},  // not a page folder: only what lists pages
      {"/.versteckt/", {}},
      {"/liesmich.txt", {"/de/liesmich.txt", "/en/liesmich.txt", "/liesmich.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    std::vector<std::string> got = PurgeAddresses(c.changed, {"de", "en"});
    std::vector<std::string> want = everywhere;
    want.insert(want.end(), c.page.begin(), c.page.end());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "each address once";
  }
}

TEST(EdgeCacheMiddleware, SharedCachesKeepWhatIsPurgedErrorsStayShort) {
  const std::string shared = "public, max-age=45, s-maxage=86400, stale-while-revalidate=60, stale-if-error=600";
  const struct {
    const char* name;
    int status;
    const char* set_by_handler;  // empty: the handler leaves it
    std::chrono::seconds stale_if_error;
    const char* want;
  } cases[] = {
      {"page", 200, "", std::chrono::seconds(600), shared.c_str()},
      {"missing page", 404, "", std::chrono::seconds(600), shared.c_str()},
      {"redirect", 302, "", std::chrono::seconds(600), shared.c_str()},
      {"page error", 500, "", std::chrono::seconds(600), "public, max-age=45"},
      {"preview", 200, "private, no-store", std::chrono::seconds(600), "private, no-store"},
      {"an error of a preview", 500, "private, no-store", std::chrono::seconds(600), "private, no-store"},
      {"never stale", 200, "", std::chrono::seconds(0),
       "public, max-age=45, s-maxage=86400, stale-while-revalidate=60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Recorder w;
    platform::http::Request r;
    edgeCacheMiddleware(std::chrono::seconds(45), std::chrono::seconds(86400), c.stale_if_error)(
        [&](platform::http::ResponseWriter& inner, platform::http::Request&) {
          if (*c.set_by_handler != '\0') inner.Header().Set("Cache-Control", c.set_by_handler);
          inner.WriteHeader(c.status);
          inner.Write("x");
        })(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Cache-Control"), c.want);
    EXPECT_EQ(w.sent.Values("Cache-Control").size(), 1u);
    EXPECT_EQ(w.body, "x");
  }
}

}  // namespace
}  // namespace server
