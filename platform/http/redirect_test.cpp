#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "tests/support/recorder.hpp"

namespace platform::http {
namespace {

using testsupport::Recorder;

TEST(Redirect, LocationTable) {
  const struct { const char* from; const char* url; const char* want; } cases[] = {
      {"/de/a/b", "/de//travel?a=1", "/de/travel?a=1"},
      {"/de/a/b", "c", "/de/a/c"},
      {"/de/a/", "c/", "/de/a/c/"},
      {"/de/a/b", "../x?q=/../y", "/de/x?q=/../y"},
      {"/", "/a/./b/../c/", "/a/c/"},
      {"/de", "/../..", "/"},
      {"/", "/über uns", "/%C3%BCber%20uns"},
      {"/", "/a\r\nSet-Cookie: x=1", "/a%0D%0ASet-Cookie:%20x=1"},
      {"/", "/tab\tdel\x7f", "/tab%09del%7F"},
      // Found by fuzzing: "/\\host" is a jump to another host in a browser.
      {"/", "/\\evil.example/", "/%5Cevil.example/"},
      {"/de/", "\\\\evil.example", "/de/%5C%5Cevil.example"},
      {"/de/a", "https://example.org/a/../b", "https://example.org/a/../b"},
      {"/de/a", "//cdn.example.org/./x", "//cdn.example.org/./x"},
      {"/de/a", "https://example.org/\r\n", "https://example.org/%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request r;
    r.method = "GET";
    r.url->path = c.from;
    Recorder w;
    Redirect(w, r, c.url, 302);
    EXPECT_EQ(w.header.Get("Location"), c.want);
    EXPECT_EQ(w.status, 302);
    for (char ch : w.body) EXPECT_NE(ch, '\r');
  }
}

TEST(Redirect, TypeAndBodyByMethod) {
  const struct {
    const char* method;
    const char* preset_type;  // null: none
    const char* want_type;
    const char* want_body;
  } cases[] = {
      {"GET", nullptr, "text/html; charset=utf-8", "<a href=\"/a?x=1&amp;y=&#34;\">Found</a>.\n\n"},
      {"HEAD", nullptr, "text/html; charset=utf-8", ""},
      {"POST", nullptr, "", ""},
      {"GET", "application/json", "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.preset_type ? c.preset_type : "-"));
    Request r;
    r.method = c.method;
    r.url->path = "/";
    Recorder w;
    w.header.Set("Cache-Control", "public, max-age=45");
    if (c.preset_type) w.header.Set("Content-Type", c.preset_type);
    Redirect(w, r, "/a?x=1&y=\"", 302);
    EXPECT_EQ(w.header.Get("Content-Type"), c.want_type);
    EXPECT_EQ(w.body, c.want_body);
    EXPECT_EQ(w.header.Get("Cache-Control"), "public, max-age=45");
    EXPECT_EQ(w.header.Get("Location"), "/a?x=1&y=\"");
  }
}

TEST(Redirect, BodyEscapesMarkup) {
  Request r;
  r.method = "GET";
  r.url->path = "/";
  Recorder w;
  Redirect(w, r, "/<script>'x'", 307);
  EXPECT_EQ(w.body, "<a href=\"/&lt;script&gt;&#39;x&#39;\">Temporary Redirect</a>.\n\n");
}

TEST(WriteError, PlainTextWithLineFeed) {
  Recorder w;
  w.header.Set("Content-Length", "999");
  WriteError(w, "not found", 404);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "not found\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Content-Length"));
}

}  // namespace
}  // namespace platform::http
