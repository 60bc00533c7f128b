#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/components/translate/context.hpp"
#include "internal/components/translate/resource.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

#include "tests/support/recorder.hpp"

namespace translate {
namespace {

namespace http = platform::http;
using testsupport::Recorder;

// What the next handler saw; `called` stays false when the wrapper answered itself.
struct Seen {
  bool called = false;
  std::string path;
  std::string query;
  std::string lang;
  const Service* svc = nullptr;
};

http::Request MakeRequest(std::string method, std::string path, std::string query,
                          const std::vector<std::string>& accept_language) {
  http::Request r;
  r.method = std::move(method);
  r.url->path = std::move(path);
  r.url->raw_query = std::move(query);
  auto headers = std::make_shared<http::Headers>();
  for (const auto& v : accept_language) headers->Add("Accept-Language", v);
  r.header = headers;
  return r;
}

TEST(LanguageWrapper, RedirectsOrPassesOn) {
  const auto svc = New();
  Seen seen;
  const http::Handler h = svc->Middleware([&](http::ResponseWriter&, http::Request& r) {
    seen.called = true;
    seen.path = r.url->path;
    seen.query = r.url->raw_query;
    seen.lang = Language(r.ctx);
    const Service* const* stored = r.ctx.Value<const Service*>(kServiceKey);
    seen.svc = stored != nullptr ? *stored : nullptr;
  });

  // want_status 0: passed on, with want (the path the next handler sees) and its language;
  // otherwise want is the "Location" of the reply.
  const struct {
    const char* method;
    std::string path;
    const char* query;
    std::vector<std::string> accept_language;
    int want_status;
    std::string want;
    const char* want_lang;
  } cases[] = {
      {"GET", "/", "", {}, 302, "/de/", ""},
      {"GET", "/", "", {"en"}, 302, "/en/", ""},
      {"GET", "/travel", "", {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7"}, 302, "/en/travel", ""},
      {"GET", "/travel", "", {"fr", "en"}, 302, "/de/travel", ""},  // only the first header line
      {"GET", "/xx/y", "", {}, 302, "/de/xx/y", ""},
      {"GET", "/x/en", "", {"en"}, 302, "/en/x/en", ""},
      {"GET", "/DE/x", "", {}, 302, "/de/DE/x", ""},
      {"GET", "/", "a=1&b=2", {}, 302, "/de/?a=1&b=2", ""},
      {"GET", "/x/", "q=%2F", {}, 302, "/de/x/?q=%2F", ""},  // the raw query, still encoded
      {"HEAD", "/x", "", {}, 302, "/de/x", ""},
      {"POST", "/x", "", {"en"}, 302, "/en/x", ""},
      {"DELETE", "", "", {}, 302, "/de", ""},
      // Decoded "%2E%2E": the reply resolves it.
      {"GET", "/../x", "", {}, 302, "/x", ""},
      // Decoded "%00", blanks and invalid UTF-8 leave the reply percent-encoded.
      {"GET", std::string("/a\0b", 4), "", {}, 302, "/de/a%00b", ""},
      {"GET", "/caf\xe9 x\r\n", "", {}, 302, "/de/caf%E9%20x%0D%0A", ""},
      {"GET", "/en\xff/x", "", {}, 302, "/de/en%FF/x", ""},

      {"GET", "/de", "", {}, 0, "/", "de"},
      {"GET", "/de/", "", {"en"}, 0, "/", "de"},
      {"GET", "/en/travel/", "", {}, 0, "/travel", "en"},
      {"GET", "/de//x/", "", {}, 0, "/x", "de"},
      {"GET", "//en///x//y", "", {}, 0, "/x/y", "en"},
      {"GET", "/en/de/x", "", {}, 0, "/de/x", "en"},
      {"GET", "/en/x", "a=1", {}, 0, "/x", "en"},
      {"POST", "/en/x", "", {}, 0, "/x", "en"},
      // No cleaning beyond the slashes: "." and ".." (also decoded from "%2E%2E") stay.
      {"GET", "/en/../x/./y", "", {}, 0, "/../x/./y", "en"},
      // Decoded "%2F" is a slash like any other.
      {"GET", "/en/a/b", "", {}, 0, "/a/b", "en"},
      {"GET", std::string("/de/\0/\xff", 7), "", {}, 0, std::string("/\0/\xff", 4), "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << testing::PrintToString(c.path) << " ?" << c.query);
    seen = Seen();
    Recorder w;
    http::Request r = MakeRequest(c.method, c.path, c.query, c.accept_language);
    h(w, r);
    if (c.want_status != 0) {
      EXPECT_FALSE(seen.called);
      EXPECT_EQ(w.status, c.want_status);
      const std::string_view location = w.header.Get("Location");
      EXPECT_EQ(location, c.want);
      for (char ch : location) {
        EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << "raw byte " << static_cast<int>(static_cast<unsigned char>(ch));
      }
      EXPECT_EQ(r.url->path, c.path) << "a redirected request keeps its path";
      EXPECT_EQ(w.sent.Values("Vary"), std::vector<std::string_view>{"Accept-Language"});
    } else {
      ASSERT_TRUE(seen.called);
      EXPECT_EQ(w.status, 0) << "the wrapper itself writes nothing";
      EXPECT_FALSE(w.header.Has("Vary")) << "a prefixed path does not depend on Accept-Language";
      EXPECT_EQ(seen.path, c.want);
      EXPECT_EQ(seen.lang, c.want_lang);
      EXPECT_EQ(seen.svc, svc.get());
      EXPECT_EQ(seen.query, c.query);
      EXPECT_EQ(r.url->path, c.want) << "the rewrite is made in the shared URL record";
      EXPECT_EQ(Language(r.ctx), "") << "the outer request's context is unchanged";
    }
  }
}

TEST(LanguageWrapper, AnyAcceptLanguageRedirectsToASupportedLanguage) {
  const auto svc = New();
  bool called = false;
  const http::Handler h = svc->Middleware([&](http::ResponseWriter&, http::Request&) { called = true; });
  std::string junk;
  for (int i = 0; i < 8192; ++i) junk += static_cast<char>((i * 131 + 7) % 256);
  const std::string headers[] = {"", ",", std::string(8192, ','), junk, "\xff\xfe", "en" + junk, "*;q=1, EN"};
  for (const auto& value : headers) {
    SCOPED_TRACE(testing::Message() << "header of " << value.size() << " bytes");
    Recorder w;
    http::Request r = MakeRequest("GET", "/x", "", {value});
    h(w, r);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.status, 302);
    const std::string_view location = w.header.Get("Location");
    EXPECT_TRUE(location == "/de/x" || location == "/en/x") << location;
  }
}

// The request path wrapper in front keeps the path as received, while outer code sees the
// path without its language once the inner handlers have run.
TEST(LanguageWrapper, BehindTheRequestPathWrapper) {
  const auto svc = New();
  std::string stored;
  std::vector<std::string> links;
  const http::Handler h = templer::Middleware(svc->Middleware([&](http::ResponseWriter&, http::Request& r) {
    stored = templer::Path(r.ctx);
    std::vector<std::string> pp;
    std::string_view rest = stored;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      pp.emplace_back(rest.substr(0, slash));
    }
    pp.emplace_back(rest);
    for (const auto& lang : SupportedLanguages(r.ctx)) links.push_back("/" + PathForLang(r.ctx, lang, pp));
  }));
  Recorder w;
  http::Request r = MakeRequest("GET", "/en/travel", "", {});
  platform::log::SetSink([](std::string_view) {});  // the path builder's Info lines
  h(w, r);
  platform::log::SetSink(nullptr);
  EXPECT_EQ(r.url->path, "/travel");
  EXPECT_EQ(stored, "en/travel");
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"/de/travel", "/en/travel"}));
}

}  // namespace
}  // namespace translate
