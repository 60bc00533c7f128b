#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

TEST(CleanPath, Table) {
  const struct { const char* in; const char* want; } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/", "/a/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../../../c/", "/c"},
      {"a/../..", ".."},
      {"a/./b", "a/b"},
      {".", "."},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = CleanPath(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(CleanPath(got), got);  // cleaning is idempotent
  }
}

TEST(EscapePath, TableAndRoundTrip) {
  const struct { const char* in; const char* path; const char* segment; } cases[] = {
      {"/a/b", "/a/b", "%2Fa%2Fb"},
      {"a b", "a%20b", "a%20b"},
      {"grüße", "gr%C3%BC%C3%9Fe", "gr%C3%BC%C3%9Fe"},
      {"x?y#z%", "x%3Fy%23z%25", "x%3Fy%23z%25"},
      {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
      {"\r\n\x7f", "%0D%0A%7F", "%0D%0A%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.path);
    EXPECT_EQ(EscapePathSegment(c.in), c.segment);
    EXPECT_EQ(text::PercentDecode(EscapePathSegment(c.in)), c.in);
  }
}

TEST(NoneMatch, ComparesEachListedTagWeakly) {
  const struct {
    const char* field;
    const char* etag;
    bool hit;
  } cases[] = {
      {"\"0123\"", "\"0123\"", true},   {"W/\"0123\"", "\"0123\"", true},      {"\"0123\"", "W/\"0123\"", true},
      {"\"x\", \"0123\"", "\"0123\"", true}, {"\"x\",\t\"0123\" ", "\"0123\"", true}, {"*", "\"0123\"", true},
      {"", "\"0123\"", false},            {"\"x\"", "\"0123\"", false},          {"0123", "\"0123\"", false},
      {"\"01234\"", "\"0123\"", false},  {"\"0123\"x", "\"0123\"", false},      {",,", "\"0123\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(NoneMatch(c.field, c.etag), c.hit);
  }
}

TEST(OpaqueTag, DropsTheWeaknessAndTheQuotes) {
  const struct {
    const char* etag;
    const char* weakless;
    const char* opaque;
  } cases[] = {
      {"\"0123\"", "\"0123\"", "0123"}, {"W/\"0123\"", "\"0123\"", "0123"}, {"W/0123", "0123", "0123"},
      {"w/\"0123\"", "w/\"0123\"", "w/\"0123\""}, {"\"", "\"", "\""},  {"\"\"", "\"\"", ""},
      {"W/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag);
    EXPECT_EQ(Weakless(c.etag), c.weakless);
    EXPECT_EQ(OpaqueTag(c.etag), c.opaque);
  }
}

TEST(LoopbackOnly, OnlyLoopbackHostsKeepAListenerPrivate) {
  const struct {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9090", true},     {"127.8.9.10:1", true},        {"[::1]:9090", true},
      {"localhost:9090", true},     {"[::ffff:127.0.0.1]:9090", true},
      {":9090", false},             {"0.0.0.0:9090", false},       {"[::]:9090", false},
      {"192.0.2.1:9090", false},    {"10.0.0.1:9090", false},      {"[2001:db8::1]:9090", false},
      {"[::ffff:192.0.2.1]:9090", false}, {"128.0.0.1:9090", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(LoopbackOnly(c.addr), c.loopback);
  }
}

TEST(Headers, NamesIgnoreCaseAndSetReplacesAll) {
  Headers h;
  h.Add("Accept-Language", "de");
  h.Add("X-Other", "1");
  h.Add("accept-language", "en");
  EXPECT_EQ(h.Get("ACCEPT-LANGUAGE"), "de");
  EXPECT_EQ(h.Values("Accept-language").size(), 2u);
  h.Set("ACCEPT-language", "fr");
  EXPECT_EQ(h.Values("accept-language"), std::vector<std::string_view>{"fr"});
  EXPECT_EQ(h.Fields().front().second, "fr");  // the field keeps its place
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(Request, WithContextSharesURLAndHeaders) {
  Request r;
  r.url->path = "/en/travel";
  r.SetPathValue("uid", "travel");
  r.SetPathValue("uid", "home");
  Request copy = r.WithContext(r.ctx.WithValue(1, std::string("v")));
  copy.url->path = "/travel";
  EXPECT_EQ(r.url->path, "/travel");
  EXPECT_EQ(copy.header.get(), r.header.get());
  EXPECT_EQ(copy.PathValue("uid"), "home");
  EXPECT_EQ(copy.PathValue("other"), "");
  ASSERT_NE(copy.ctx.Value<std::string>(1), nullptr);
  EXPECT_EQ(r.ctx.Value<std::string>(1), nullptr);
}

}  // namespace
}  // namespace platform::http
