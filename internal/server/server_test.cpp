#include "internal/server/server.hpp"

#include <gtest/gtest.h>

#include "internal/server/static.hpp"
#include "tests/support/recorder.hpp"

namespace server {
namespace {

TEST(CacheMiddleware, ReplacesAnEarlierValue) {
  const struct { std::chrono::seconds age; const char* want; } cases[] = {
      {std::chrono::hours(24), "public, max-age=86400"}, {std::chrono::seconds(45), "public, max-age=45"}};
  for (const auto& c : cases) {
    testsupport::Recorder w;
    w.header.Set("Cache-Control", "no-store");
    platform::http::Request r;
    bool called = false;
    cacheMiddleware(c.age)([&](platform::http::ResponseWriter& inner, platform::http::Request&) {
      called = true;
      EXPECT_EQ(inner.Header().Get("Cache-Control"), c.want) << "set before the next handler runs";
    })(w, r);
    EXPECT_TRUE(called);
    EXPECT_EQ(w.header.Values("Cache-Control").size(), 1u);
  }
}

}  // namespace
}  // namespace server
