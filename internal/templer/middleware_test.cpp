#include "internal/templer/middleware.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/support/recorder.hpp"

namespace templer {
namespace {

namespace http = platform::http;
using platform::context::Context;

TEST(Middleware, StoresThePathAsReceived) {
  const struct { const char* path; const char* want; } cases[] = {
      {"/en/travel", "en/travel"},
      {"/", ""},
      {"//x", "/x"},  // one slash is removed, no more
      {"/de/", "de/"},
      {"", ""},
      {"/Gr\xc3\xbc\xc3\x9f" "e/a b", "Gr\xc3\xbc\xc3\x9f" "e/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string seen;
    bool called = false;
    // The inner handler rewrites the shared URL record as the language wrapper does.
    const http::Handler h = Middleware([&](http::ResponseWriter&, http::Request& r) {
      called = true;
      r.url->path = "/rewritten";
      seen = Path(r.ctx);
    });
    http::Request req;
    req.method = "GET";
    req.url->path = c.path;
    testsupport::Recorder w;
    h(w, req);
    ASSERT_TRUE(called);
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(req.url->path, "/rewritten") << "the URL record is shared with the outer request";
    EXPECT_EQ(req.ctx.Value<std::string>(ctxKey{0}), nullptr) << "the outer request's context is unchanged";
  }
}

TEST(Path, MissingValueGivesEmptyAndAnErrorLine) {
  const struct { const char* name; Context ctx; } cases[] = {
      {"empty context", Context()},
      {"integer key 0 of another type", Context().WithValue(0, std::string("/en/x"))},
      {"value of another type", Context().WithValue(ctxKey{0}, std::string_view("/en/x"))},
      {"other key of the type", Context().WithValue(ctxKey{1}, std::string("/en/x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    platform::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
    const std::string got = Path(c.ctx);
    platform::log::SetSink(nullptr);
    EXPECT_EQ(got, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ERROR could not extract request path from context\n")) << lines[0];
    EXPECT_EQ(lines[0].size(), 20 + std::string_view("ERROR could not extract request path from context\n").size());
  }
}

}  // namespace
}  // namespace templer
