#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/components/translate/resource.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/log/log.hpp"
#include "tests/support/recorder.hpp"
#include "web/layouts/render.hpp"

namespace layouts {
namespace {

namespace html = platform::html;
namespace http = platform::http;
using platform::Error;
using platform::context::Context;

// Renders `component` for a GET of `path` the way the page routes see it: behind the
// request-path and language wrappers.
std::string renderAt(const std::string& path, html::Component component, const char* hx = nullptr, Head head = {}) {
  auto translations = translate::New();
  http::Handler page = [&](http::ResponseWriter& w, http::Request& r) { Render(r.ctx, w, r, component, head); };
  http::Handler chain = templer::Middleware(translations->Middleware(page));
  http::Request r;
  r.method = "GET";
  r.url->path = path;
  auto headers = std::make_shared<http::Headers>();
  if (hx) headers->Set("HX-Request", hx);
  r.header = headers;
  testsupport::Recorder w;
  chain(w, r);
  return w.body;
}

std::string document(const std::string& lang, const std::string& siteLink,
                     const std::vector<std::pair<std::string, std::string>>& langLinks, const std::string& main) {
  std::string doc =
      R"(<!doctype html><html lang=")" + lang + R"("><head><meta charset="UTF-8">)"
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0"><title>hello</title>)"
      R"(<link rel="icon" type="image/png" href="/favicon.png">)"
      R"(<link fetchpriority="high" href="/css/output.css" rel="stylesheet">)"
      R"(<script fetchpriority="low" src="/js/htmx.min.js"></script>)"
      R"(<script src=")" CDN_BASE_URL R"(/npm/htmx-ext-preload@2.1.2" )"
      R"(integrity="sha384-PRIcY6hH1Y5784C76/Y8SqLyTanY9rnI3B8F3+hKZFNED55hsEqMJyqWhp95lgfk" crossorigin="anonymous"></script>)"
      R"(</head><body class="bg-black dark" hx-boost="true" hx-target="main" hx-ext="preload">)"
      R"(<header class="fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start">)"
      R"(<a class="text-white text-2xl" href=")" + siteLink + R"(">)" SITE_DOMAIN R"(</a><nav class="flex gap-2 p-2">)";
  for (const auto& [href, code] : langLinks) {
    doc += R"(<a href=")" + href + R"(" hreflang=")" + code +
           R"(" data-no-translate class="text-white hover:underline uppercase">)" + code + "</a>";
  }
  doc += R"(</nav></header><main class="text-white">)" + main + "</main></body></html>";
  return doc;
}

TEST(Base, DocumentByteForByte) {
  const std::string child = R"(<div class="tile">one</div><div class="tile">two</div>)";
  const struct {
    const char* path;
    const char* lang;
    const char* siteLink;
    std::pair<std::string, std::string> de, en;
  } cases[] = {
      {"/en/travel", "en", "/en", {"/de/travel", "de"}, {"/en/travel", "en"}},
      {"/de/", "de", "/de", {"/de", "de"}, {"/en", "en"}},
      {"/de", "de", "/de", {"/de", "de"}, {"/en", "en"}},
      {"/en/a&b", "en", "/en", {"/de/a&amp;b", "de"}, {"/en/a&amp;b", "en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = renderAt(c.path, html::Raw(child));
    // The order of the supported languages is not fixed.
    const std::string deFirst = document(c.lang, c.siteLink, {c.de, c.en}, child);
    const std::string enFirst = document(c.lang, c.siteLink, {c.en, c.de}, child);
    EXPECT_TRUE(got == deFirst || got == enFirst) << got << "\nwant\n" << deFirst;
  }
}

// Replaces the first `from` of `s` by `to`, and every later one when `all`.
std::string replace(std::string s, const std::string& from, const std::string& to, bool all = false) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = all ? s.find(from, at + to.size()) : std::string::npos) {
    s.replace(at, from.size(), to);
  }
  return s;
}

Head shared(Head head, const char* image) {
  head.siteURL = "https://www.example.org";
  head.image = image;
  head.defaultLanguage = "de";
  return head;
}

// A page written in German alone, shown in English.
Head untranslated(Head head) {
  head.lang = "de";
  head.languages = {"de"};
  return head;
}

TEST(Base, OwnedHeadNamesThePageAndDefersTheScripts) {
  const std::string child = "<p>x</p>";
  // htmx swaps a 404 in too, so that a boosted click on a missing page shows the page saying so.
  const std::string config =
      R"(<meta name="htmx-config" content="{&#34;responseHandling&#34;:[{&#34;code&#34;:&#34;204&#34;,&#34;swap&#34;:false},)"
      R"({&#34;code&#34;:&#34;[23]..&#34;,&#34;swap&#34;:true},{&#34;code&#34;:&#34;404&#34;,&#34;swap&#34;:true,&#34;error&#34;:false},)"
      R"({&#34;code&#34;:&#34;...&#34;,&#34;swap&#34;:false,&#34;error&#34;:true}]}">)";
  const struct {
    const char* path;
    Head head;
    const char* lang;
    const char* siteLink;
    std::pair<std::string, std::string> de, en;
    std::string wantHead;  // what replaces <title>hello</title>
  } cases[] = {
      {"/en/travel", shared(PageHead(components::kOwned, "Reise <1>", "Über & \"mehr\""), "https://img.example/c?card&v=1"),
       "en", "/en", {"/de/travel", "de"}, {"/en/travel", "en"},
       R"(<title>Reise &lt;1&gt;</title><meta name="description" content="Über &amp; &#34;mehr&#34;">)" + config +
       R"(<link rel="canonical" href="https://www.example.org/en/travel">)"
       R"(<link rel="alternate" hreflang="de" href="https://www.example.org/de/travel">)"
       R"(<link rel="alternate" hreflang="en" href="https://www.example.org/en/travel">)"
       R"(<link rel="alternate" hreflang="x-default" href="https://www.example.org/de/travel">)"
       R"(<link rel="alternate" type="application/atom+xml" title=")" SITE_DOMAIN R"(" href="https://www.example.org/en/feed.xml">)"
       R"(<meta property="og:type" content="article"><meta property="og:site_name" content=")" SITE_DOMAIN R"(">)"
       R"(<meta property="og:title" content="Reise &lt;1&gt;"><meta property="og:description" content="Über &amp; &#34;mehr&#34;">)"
       R"(<meta property="og:url" content="https://www.example.org/en/travel"><meta property="og:locale" content="en_GB">)"
       R"(<meta property="og:locale:alternate" content="de_CH"><meta property="og:image" content="https://img.example/c?card&amp;v=1">)"
       R"(<meta property="og:image:type" content="image/jpeg"><meta property="og:image:width" content="1200">)"
       R"(<meta property="og:image:height" content="630"><meta property="og:image:alt" content="Reise &lt;1&gt;">)"
       R"(<meta name="twitter:card" content="summary_large_image">)"},
      {"/de/", shared(HomeHead(components::kOwned), "https://img.example/card?v=1"), "de", "/de", {"/de", "de"}, {"/en", "en"},
       R"(<title>)" SITE_DOMAIN R"(</title>)" + config + R"(<link rel="canonical" href="https://www.example.org/de">)"
       R"(<link rel="alternate" hreflang="de" href="https://www.example.org/de">)"
       R"(<link rel="alternate" hreflang="en" href="https://www.example.org/en">)"
       R"(<link rel="alternate" hreflang="x-default" href="https://www.example.org/de">)"
       R"(<link rel="alternate" type="application/atom+xml" title=")" SITE_DOMAIN R"(" href="https://www.example.org/de/feed.xml">)"
       R"(<meta property="og:type" content="website"><meta property="og:site_name" content=")" SITE_DOMAIN R"(">)"
       R"(<meta property="og:title" content=")" SITE_DOMAIN R"(">)"
       R"(<meta property="og:url" content="https://www.example.org/de"><meta property="og:locale" content="de_CH">)"
       R"(<meta property="og:locale:alternate" content="en_GB"><meta property="og:image" content="https://img.example/card?v=1">)"
       R"(<meta property="og:image:type" content="image/jpeg"><meta property="og:image:width" content="1200">)"
       R"(<meta property="og:image:height" content="630"><meta property="og:image:alt" content=")" SITE_DOMAIN R"(">)"
       R"(<meta name="twitter:card" content="summary_large_image">)"},
      // Untranslated: the German address is canonical, and no English one is named.
      {"/en/notiz", untranslated(shared(PageHead(components::kOwned, "Notiz", ""), "https://img.example/c")), "en", "/en",
       {"/de/notiz", "de"}, {"/en/notiz", "en"},
       R"(<title>Notiz</title>)" + config + R"(<link rel="canonical" href="https://www.example.org/de/notiz">)"
       R"(<link rel="alternate" hreflang="de" href="https://www.example.org/de/notiz">)"
       R"(<link rel="alternate" hreflang="x-default" href="https://www.example.org/de/notiz">)"
       R"(<link rel="alternate" type="application/atom+xml" title=")" SITE_DOMAIN R"(" href="https://www.example.org/en/feed.xml">)"
       R"(<meta property="og:type" content="article"><meta property="og:site_name" content=")" SITE_DOMAIN R"(">)"
       R"(<meta property="og:title" content="Notiz">)"
       R"(<meta property="og:url" content="https://www.example.org/de/notiz"><meta property="og:locale" content="de_CH">)"
       R"(<meta property="og:image" content="https://img.example/c">)"
       R"(<meta property="og:image:type" content="image/jpeg"><meta property="og:image:width" content="1200">)"
       R"(<meta property="og:image:height" content="630"><meta property="og:image:alt" content="Notiz">)"
       R"(<meta name="twitter:card" content="summary_large_image">)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = renderAt(c.path, html::Raw(child), nullptr, c.head);
    // The inline script's text is the browser test's to check; here, what it works on.
    const std::size_t open = got.find("<script>") + 8;
    const std::string script = got.substr(open, got.find("</script>", open) - open);
    EXPECT_NE(script.find(R"(querySelectorAll("[data-preload]"))"), std::string::npos) << script;
    EXPECT_NE(script.find(R"(addEventListener("htmx:beforeProcessNode")"), std::string::npos) << script;
    bool matched = false;
    for (const auto& order : {std::pair{c.de, c.en}, std::pair{c.en, c.de}}) {
      std::string want = document(c.lang, c.siteLink, {order.first, order.second}, child);
      want = replace(want, "<title>hello</title>", c.wantHead);
      // Both scripts from the site itself, deferred, after the site's own lines that give the
      // preload extension the attribute it looks for.
      const std::size_t scripts = want.find("<script "), end = want.find("</head>");
      want.replace(scripts, end - scripts,
                   "<script>" + script + "</script>"
                   R"(<script defer fetchpriority="low" src="/js/htmx.min.js"></script>)"
                   R"(<script defer src="/js/htmx-ext-preload.min.js"></script>)");
      // Valid HTML: htmx's attributes with their data- prefix.
      want = replace(want, R"(<body class="bg-black dark" hx-boost="true" hx-target="main" hx-ext="preload">)",
                     R"(<body class="bg-black dark" data-hx-boost="true" data-hx-target="main" data-hx-ext="preload">)");
      matched = matched || got == want;
    }
    EXPECT_TRUE(matched) << got;
    EXPECT_EQ(got.find(CDN_BASE_URL), std::string::npos);
    EXPECT_EQ(renderAt(c.path, html::Raw(child), "true", c.head), child) << "a boosted request gets the page alone";
  }
}

TEST(Base, EmptyChildGivesEmptyMain) {
  const std::string got = renderAt("/de/", html::Component());
  EXPECT_NE(got.find(R"(<main class="text-white"></main></body></html>)"), std::string::npos) << got;
}

TEST(Base, TitleAndLanguageAreEscaped) {
  // A context without the request path, the service and the language: Base still writes a
  // document, with empty computed values.
  platform::log::SetSink([](std::string_view) {});
  testsupport::Recorder w;
  html::ResponseOutput out(w);
  Context ctx = html::WithChildren(Context(), html::Raw("<b>raw</b>"));
  EXPECT_FALSE(Base("<a & \"b\" 'c'>").Render(ctx, out));
  platform::log::SetSink(nullptr);
  EXPECT_NE(w.body.find("<title>&lt;a &amp; &#34;b&#34; &#39;c&#39;&gt;</title>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"(<html lang="">)"), std::string::npos);
  EXPECT_NE(w.body.find(R"(<main class="text-white"><b>raw</b></main>)"), std::string::npos);
}

// The browser refuses the extension unless the integrity value is that of the very file.
TEST(Base, PreloadIntegrityMatchesTheExtensionFile) {
  std::ifstream in(SITE_SOURCE_DIR "/node_modules/htmx-ext-preload/dist/preload.min.js", std::ios::binary);
  ASSERT_TRUE(in) << "the pinned web assets are installed";
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(file.data(), file.size(), digest, &len, EVP_sha384(), nullptr), 1);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  ASSERT_EQ(b64.size(), 64u);

  const std::string got = renderAt("/de/", html::Component());
  const std::string attr = R"(src=")" CDN_BASE_URL R"(/npm/htmx-ext-preload@2.1.2" integrity="sha384-)" + b64 + R"(" )";
  EXPECT_NE(got.find(attr), std::string::npos) << got;
}

}  // namespace
}  // namespace layouts
