#include "platform/router/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "tests/support/recorder.hpp"

namespace platform::router {
namespace {

using testsupport::Recorder;

http::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.url->path = std::move(path);
  r.url->raw_query = std::move(query);
  return r;
}

// A handler that answers with its own pattern, then "|name=value" for each path value.
http::Handler Echo(std::string pattern) {
  return [pattern](http::ResponseWriter& w, http::Request& r) {
    std::string out = pattern;
    for (const auto& [k, v] : r.path_values) out += "|" + k + "=" + v;
    w.Write(out);
  };
}

std::shared_ptr<Mux> MakeMux(const std::vector<std::string>& patterns) {
  auto mux = std::make_shared<Mux>();
  for (const std::string& p : patterns) {
    Error err = mux->Handle(p, Echo(p));
    EXPECT_FALSE(err) << p << ": " << err.Text();
  }
  return mux;
}

struct RouteCase {
  const char* method;
  const char* path;
  const char* want;  // the answering pattern and its path values, or "" for no handler
};

// Every order of registration must give the same winners.
void ExpectRoutes(std::vector<std::string> patterns, const std::vector<RouteCase>& cases) {
  std::sort(patterns.begin(), patterns.end());
  do {
    std::string order;
    for (const auto& p : patterns) order += "[" + p + "]";
    SCOPED_TRACE("registered " + order);
    auto mux = MakeMux(patterns);
    for (const RouteCase& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      Recorder w;
      http::Request r = MakeRequest(c.method, c.path);
      mux->ServeHTTP(w, r);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, c.want);
    }
  } while (std::next_permutation(patterns.begin(), patterns.end()));
}

TEST(MuxPrecedence, ExactFileRoutesBeatTheCatchAll) {
  ExpectRoutes({"/", "/favicon.png", "/css/output.css"},
               {
                   {"GET", "/favicon.png", "/favicon.png"},
                   {"POST", "/favicon.png", "/favicon.png"},
                   {"DELETE", "/css/output.css", "/css/output.css"},
                   {"GET", "/favicon.png/", "/"},
                   {"GET", "/css", "/"},
                   {"GET", "/css/", "/"},
                   {"GET", "/CSS/output.css", "/"},
                   {"GET", "/css/output.css/x", "/"},
                   {"POST", "/x", "/"},
                   {"GET", "/a/b", "/"},
                   {"GET", "/", "/"},
               });
}

TEST(MuxPrecedence, SiteRoutesLeaveOtherMethodsAndLongerPathsToTheCatchAll) {
  ExpectRoutes({"GET /{$}", "GET /{uid}", "/"},
               {
                   {"GET", "/", "GET /{$}"},
                   {"HEAD", "/", "GET /{$}"},
                   {"POST", "/", "/"},
                   {"GET", "/travel", "GET /{uid}|uid=travel"},
                   {"HEAD", "/travel", "GET /{uid}|uid=travel"},
                   // The path is already decoded: its text is the value as it stands.
                   {"GET", "/caf\xC3\xA9 au lait%2F", "GET /{uid}|uid=caf\xC3\xA9 au lait%2F"},
                   {"GET", "/favicon.png", "GET /{uid}|uid=favicon.png"},
                   {"POST", "/travel", "/"},
                   {"GET", "/travel/", "/"},
                   {"GET", "/a/b", "/"},
               });
}

TEST(MuxPrecedence, LiteralBeatsWildcardBeatsTail) {
  ExpectRoutes({"/files/{rest...}", "/files/{name}", "/files/special", "GET /files/{name}/{$}", "HEAD /files/special"},
               {
                   {"GET", "/files/special", "/files/special"},
                   {"HEAD", "/files/special", "HEAD /files/special"},
                   {"GET", "/files/other", "/files/{name}|name=other"},
                   {"GET", "/files/other/", "GET /files/{name}/{$}|name=other"},
                   {"POST", "/files/other/", "/files/{rest...}|rest=other/"},
                   {"GET", "/files/a/b/c", "/files/{rest...}|rest=a/b/c"},
                   {"GET", "/files/", "/files/{rest...}|rest="},
               });
}

TEST(MuxPrecedence, MethodSpecificBeatsAnyMethodOnTheSamePath) {
  ExpectRoutes({"/a", "GET /a", "HEAD /a", "POST /a"},
               {
                   {"GET", "/a", "GET /a"},
                   {"HEAD", "/a", "HEAD /a"},
                   {"POST", "/a", "POST /a"},
                   {"PUT", "/a", "/a"},
               });
}

TEST(Mux, UncleanPathsAreRedirectedWithoutRouting) {
  const struct {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/de//x", "a=1", "/de/x?a=1"},
      {"/a/./b/", "", "/a/b/"},
      {"/a/../b", "", "/b"},
      {"/..", "", "/"},
      {"/a/b/..", "", "/a"},
      {"//", "q", "/?q"},
      {"/a//", "", "/a/"},
      {"/x y//z?", "", "/x%20y/z%3F"},
  };
  int calls = 0;
  auto mux = std::make_shared<Mux>();
  ASSERT_FALSE(mux->Handle("/", [&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.Write("/");
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w;
    http::Request r = MakeRequest("GET", c.path, c.query);
    calls = 0;
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.status, 307);
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    EXPECT_EQ(calls, 0);

    // The target is clean: asking for it routes.
    std::string target(w.sent.Get("Location"));
    target = target.substr(0, target.find('?'));
    const std::optional<std::string> decoded = platform::text::PercentDecode(target);
    ASSERT_TRUE(decoded.has_value());
    Recorder again;
    http::Request next = MakeRequest("GET", *decoded);
    mux->ServeHTTP(again, next);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(calls, 1);
  }
}

TEST(Mux, EncodedDotSegmentsAreNamesUntilDecodedIntoThePath) {
  int calls = 0;
  auto mux = std::make_shared<Mux>();
  ASSERT_FALSE(mux->Handle("/", [&](http::ResponseWriter&, http::Request&) { ++calls; }));

  // As received: the encoded form is clean, so the table routes it.
  Recorder outer;
  http::Request r = MakeRequest("GET", "/de/..");
  r.url->raw_path = "/de/%2E%2E";
  mux->ServeHTTP(outer, r);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(outer.status, 307);

  // Once a wrapper has written the decoded form into the path, the received form is stale.
  r.url->path = "/..";
  Recorder inner;
  mux->ServeHTTP(inner, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inner.status, 307);
  EXPECT_EQ(inner.sent.Get("Location"), "/");
}

TEST(Mux, FolderPatternRedirectsItsBareName) {
  auto mux = MakeMux({"/docs/", "/both/", "/both", "/"});
  const struct {
    const char* path;
    const char* query;
    int status;
    const char* location_or_body;
  } cases[] = {
      {"/docs", "", 301, "/docs/"},
      {"/docs", "v=2", 301, "/docs/?v=2"},
      {"/docs/", "", 200, "/docs/"},
      {"/docs/x", "", 200, "/docs/"},
      {"/both", "", 200, "/both"},
      {"/other", "", 200, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w;
    http::Request r = MakeRequest("GET", c.path, c.query);
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.sent.Get("Location"), c.location_or_body);
    } else {
      EXPECT_EQ(w.body, c.location_or_body);
    }
  }
}

TEST(Mux, NotFoundAndMethodNotAllowed) {
  auto mux = MakeMux({"GET /a", "POST /a", "GET /b/{x}", "PUT /c/"});
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* allow;
    const char* body;
  } cases[] = {
      {"DELETE", "/a", 405, "GET, HEAD, POST", "Method Not Allowed\n"},
      {"POST", "/b/1", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/c/d/e", 405, "PUT", "Method Not Allowed\n"},
      {"GET", "/b/1/2", 404, "", "404 page not found\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
      {"GET", "/A", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Recorder w;
    http::Request r = MakeRequest(c.method, c.path);
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Allow"), c.allow);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(Mux, RefusesMalformedPatterns) {
  const char* patterns[] = {
      "",          "x",        "GET",      "GET x",       "/{",      "/{}",        "/a{b}",    "/{a}b",
      "/{a}/{a}",  "/{a...}/b", "/{$}/x",  "/{1x}",       "/{a b}",  "/a//b",      "/a/./b",   "/a/../b",
      "G\"T /",    "/%zz",     "/a%2Fb",   "/{...}",      "/x}",     "GET  ",
  };
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    Mux mux;
    Error err = mux.Handle(p, Echo(p));
    EXPECT_TRUE(Is(err, ErrInvalidPattern)) << err.Text();
  }
  Mux mux;
  EXPECT_TRUE(Is(mux.Handle("/a", nullptr), ErrInvalidPattern));
}

TEST(Mux, RefusesDuplicatesAndConflictsButNotDisjointOrNestedPatterns) {
  const struct {
    const char* first;
    const char* second;
    const char* probe;  // a GET path that both match, for conflicts
  } cases[] = {
      {"/a", "/a", "/a"},
      {"GET /{x}", "GET /{y}", "/z"},
      {"/{x...}", "/", "/q"},
      {"/a/{x}", "/{y}/b", "/a/b"},
      {"GET /{uid}", "/favicon.png", "/favicon.png"},
      {"GET /", "GET /{rest...}", "/"},
      {"/%61", "/a", "/a"},
      {"GET /a", "POST /a", nullptr},
      {"GET /a", "HEAD /a", nullptr},
      {"/a/", "/a", nullptr},
      {"/a/{$}", "/a/", nullptr},
      {"/{x}", "/{x}/", nullptr},
  };
  const auto answer = [](std::string text) {
    return [text](http::ResponseWriter& w, http::Request&) { w.Write(text); };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    auto mux = std::make_shared<Mux>();
    ASSERT_FALSE(mux->Handle(c.first, answer("first")));
    Error err = mux->Handle(c.second, answer("second"));
    EXPECT_EQ(Is(err, ErrPatternConflict), c.probe != nullptr) << err.Text();
    if (c.probe == nullptr) continue;
    EXPECT_NE(err.Text().find(c.first), std::string::npos) << err.Text();
    // The refused pattern left the table as it was.
    Recorder w;
    http::Request r = MakeRequest("GET", c.probe);
    mux->ServeHTTP(w, r);
    EXPECT_EQ(w.body, "first");
  }
}

TEST(Mux, HandlerKeepsTheTableAlive) {
  auto mux = MakeMux({"GET /{uid}"});
  http::Handler h = mux->AsHandler();
  mux.reset();
  Recorder w;
  http::Request r = MakeRequest("GET", "/travel");
  h(w, r);
  EXPECT_EQ(w.body, "GET /{uid}|uid=travel");
  EXPECT_EQ(r.PathValue("uid"), "travel");
}

}  // namespace
}  // namespace platform::router
