// The pages as their owner writes them (PAGE_CONTENT=markdown): the real site and image service
// binaries against a real Apache WebDAV server over TLS; and the placeholder pages, unchanged
// byte for byte, when the mode is not chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

#include <sys/stat.h>

#include <ctime>

#include "internal/components/images/uid.hpp"
#include "platform/text/text.hpp"
#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "tests/support/imagegen.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xml.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using e2etest::ReadSourceFile;
using e2etest::kImages;
using e2etest::kSite;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::WaitServing;

const std::string kPassword = "md-pw-91c4e2";
const std::string kPreviewKey = "e2e-preview-key";

std::string UID(std::string_view path) { return images::UIDFromPath(path).first; }

const std::string kCover = ReadSourceFile("demo/content/reisen/cover.png");
const std::string kHarbour = ReadSourceFile("demo/content/garten/cover.png");

// The local image sits in a sub-folder: beside the cover it would compete for the cover, which
// is the last image of the folder's listing.
void WriteContent(const webdavtest::Apache& dav) {
  dav.WriteFile("reisen/index.md",
                "# Reisen\n\nUnterwegs in der *Schweiz*: ein Bericht über Bahn & Berge.\n\n## Route\n\n"
                "| Tag | Ort |\n|-----|-----|\n| 1 | Bern |\n\n![Der Hafen](bilder/hafen.png)\n\n"
                "[Zum Garten](garten) [böse](javascript:alert(1))\n\n<script>alert(1)</script>\n");
  dav.WriteFile("reisen/index.en.md", "# Travel\r\n\r\nOn the road in *Switzerland*.\r\n\r\n## Route\r\n");
  dav.WriteFile("reisen/cover.png", kCover);
  dav.WriteFile("reisen/bilder/hafen.png", kHarbour);
  dav.WriteFile("garten/index.md", "# Im Garten\n\nBeete.\n");
  dav.WriteFile("garten/cover.png", kHarbour);
  dav.WriteFile("kaputt/notes.txt", "no content file");
  dav.WriteFile("see/index.md", "---\r\ndate: 2026-12-21\r\nweight: 1\r\ndescription: \"Am See: Wasser\"\r\n---\r\n"
                                "# Am See\r\n\r\nEin Tag am Wasser.\r\n");
  dav.WriteFile("see/index.en.md", "---\ndate: 2026-12-21\nweight: 1\n---\n# At the lake\n\nA day by the water.\n");
  dav.WriteFile("see/cover.png", kCover);
  dav.WriteFile("alt/index.md", "---\ndate: 2025-03-01\n---\n# Alt\n");
  dav.WriteFile("alt/cover.png", kCover);
  dav.WriteFile("entwurf/index.md", "---\ndraft: true\n---\n# Entwurf\n\nNoch geheim.\n");
  dav.WriteFile("entwurf/cover.png", kCover);
}

// A site process on a port of its own; `mode` is the PAGE_CONTENT value or kUnset. With
// `ownURL` its SITE_URL is its own loopback origin, so that its absolute addresses answer.
struct Site {
  Site(const webdavtest::Apache& dav, const std::string& images, const std::string& mode, bool ownURL = false,
       const std::map<std::string, std::string>& extra = {})
      : port(testsupport::FreePort()), origin("http://127.0.0.1:" + std::to_string(port)) {
    std::map<std::string, std::string> env{{"PORT", std::to_string(port)},
                                           {"CONTENT_ORIGIN", dav.Origin()},
                                           {"CONTENT_CA_FILE", dav.CAFile()},
                                           {"TEST_PW", kPassword},
                                           {"IMAGE_SERVICE_BASE_URL", images},
                                           {"PAGE_CONTENT", mode},
                                           {"SITE_URL", ownURL ? origin : testsupport::kUnset},
                                           {"PREVIEW_KEY", kPreviewKey}};
    env.insert(extra.begin(), extra.end());
    proc = std::make_unique<Process>(kSite, env);
    serving = WaitServing(*proc, port, "/robots.txt");
  }
  testsupport::Response Get(const std::string& target, const std::vector<std::string>& headers = {}) const {
    return Request(port, "GET", target, headers);
  }
  int port;
  std::string origin;
  std::unique_ptr<Process> proc;
  bool serving = false;
};

// The image addresses of a document in order, with their attributes.
std::vector<std::string> ImageTags(const std::string& html) {
  std::vector<std::string> out;
  const std::regex img(R"(<img [^>]*>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), img); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[0]);
  }
  return out;
}

bool Has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

// A content server holding what `Suite::Write` puts there, an image service and a site in the
// Markdown mode (its SITE_URL its own origin when `Suite::kOwnURL`), started once per suite.
template <class Suite>
class Served : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webdavtest::Apache::Installed()) return;
    dav_ = new webdavtest::Apache(webdavtest::ApacheOptions{"basic", kPassword, 0});
    if (!dav_->Started()) return;
    Suite::Write(*dav_);
    images_port_ = testsupport::FreePort();
    images_ = new Process(kImages, {{"IMAGES_PORT", std::to_string(images_port_)},
                                    {"CONTENT_ORIGIN", dav_->Origin()},
                                    {"CONTENT_CA_FILE", dav_->CAFile()},
                                    {"TEST_PW", kPassword}});
    images_serving_ = WaitServing(*images_, images_port_, "/1/1");
    std::map<std::string, std::string> extra;
    if constexpr (requires { Suite::kExtra; }) extra = Suite::kExtra;
    site_ = new Site(*dav_, ImagesURL(), "markdown", Suite::kOwnURL, extra);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete images_;
    delete dav_;
    site_ = nullptr;
    images_ = nullptr;
    dav_ = nullptr;
  }
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    ASSERT_TRUE(images_serving_) << images_->Stderr();
    ASSERT_TRUE(site_->serving) << site_->proc->Stderr();
  }
  static std::string ImagesURL() { return "http://127.0.0.1:" + std::to_string(images_port_); }

  static inline webdavtest::Apache* dav_ = nullptr;
  static inline Process* images_ = nullptr;
  static inline Site* site_ = nullptr;
  static inline int images_port_ = 0;
  static inline bool images_serving_ = false;
};

class MarkdownSite : public Served<MarkdownSite> {
 public:
  static void Write(const webdavtest::Apache& dav) { WriteContent(dav); }
  static constexpr bool kOwnURL = false;

 protected:
  // The bytes the image service sends for an image address of the page.
  static std::string Fetch(const std::string& src) {
    EXPECT_EQ(src.rfind(ImagesURL() + "/", 0), 0u) << src;
    const auto res = Request(images_port_, "GET", src.substr(ImagesURL().size()));
    EXPECT_EQ(res.status, 200) << src;
    return res.body;
  }

  // Whether an answer of the image service (at web size, re-encoded) shows the picture of
  // `file`: the same size, and the same colours at a few points within the encoder's error.
  static bool Shows(const std::string& answer, const std::string& file) {
    const auto got = testsupport::Decode(answer), want = testsupport::Decode(file);
    if (!got.ok || !want.ok || got.width != want.width || got.height != want.height) return false;
    for (const auto& [fx, fy] : {std::pair{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.2}, {0.3, 0.8}, {0.7, 0.6}}) {
      const int x = static_cast<int>(fx * want.width), y = static_cast<int>(fy * want.height);
      const auto a = got.Pixel(x, y), b = want.Pixel(x, y);
      if (a.size() < 3 || b.size() < 3) return false;
      for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > 24) return false;
      }
    }
    return true;
  }

};

TEST_F(MarkdownSite, PageShowsTheRenderedContentFileWithItsImages) {
  const auto res = site_->Get("/de/reisen");
  ASSERT_EQ(res.status, 200) << site_->proc->Stderr();
  const std::string& body = res.body;
  EXPECT_TRUE(Has(body, "<title>Reisen</title>")) << body;
  EXPECT_TRUE(Has(body, R"(<meta name="description" content="Unterwegs in der Schweiz: ein Bericht über Bahn &amp; Berge.">)"));
  // Absolute, from the site's own origin (SITE_URL, here its default).
  EXPECT_TRUE(Has(body, R"(<link rel="alternate" hreflang="de" href="https://)" SITE_DOMAIN R"(/de/reisen">)"));
  EXPECT_TRUE(Has(body, R"(<link rel="alternate" hreflang="en" href="https://)" SITE_DOMAIN R"(/en/reisen">)"));
  EXPECT_TRUE(Has(body, R"(<script defer fetchpriority="low" src="/js/htmx.min.js"></script><script defer src=")"));
  EXPECT_TRUE(Has(body, R"(text-shadow-lg">Reisen</h1>)")) << "the title over the cover";
  EXPECT_EQ(body.find("<h1"), body.rfind("<h1")) << "the title line is not repeated";
  EXPECT_TRUE(Has(body, "<p>Unterwegs in der <em>Schweiz</em>: ein Bericht über Bahn &amp; Berge.</p>"));
  EXPECT_TRUE(Has(body, R"(<h2 id="route">Route</h2>)"));
  EXPECT_TRUE(Has(body, "<table>\n<thead>\n<tr>\n<th>Tag</th>\n<th>Ort</th>"));
  EXPECT_TRUE(Has(body, R"(<a href="garten">Zum Garten</a> <a href="about:invalid#UnsafeURL">böse</a>)"));
  EXPECT_TRUE(Has(body, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"));
  // The one inline script is the site's own, in the head.
  EXPECT_EQ(body.find("<script>"), body.rfind("<script>"));
  EXPECT_LT(body.find("<script>"), body.find("</head>"));

  const auto imgs = ImageTags(body);
  ASSERT_EQ(imgs.size(), 2u) << body;
  // The cover's address names its version, as the folder's listing gives its entity tag.
  const std::string unversioned = ImagesURL() + "/" + UID("/reisen/cover.png");
  const std::smatch version = [&] {
    std::smatch m;
    std::regex_search(imgs[0], m, std::regex(R"re(src="[^"?]*\?v=([0-9a-f]{12})")re"));
    return m;
  }();
  ASSERT_FALSE(version.empty()) << imgs[0];
  const std::string cover = unversioned + "?v=" + version[1].str();
  const std::string harbour = ImagesURL() + "/" + UID("/reisen/bilder/hafen.png");
  // Both at the fixed widths, for the full viewport width, so that a phone asks for 640 or 960.
  const auto candidates = [](const std::string& src) {
    std::string set;
    for (const int w : {320, 640, 960, 1280, 1600, 1920}) {
      const std::string param = src.find('?') == std::string::npos ? "?w=" : "&amp;w=";
      set += (set.empty() ? "" : ", ") + src + param + std::to_string(w) + " " + std::to_string(w) + "w";
    }
    return set;
  };
  EXPECT_TRUE(imgs[0].starts_with(R"(<img src=")" + cover + R"(" srcset=")" + candidates(cover) +
                                  R"(" sizes="100vw" alt="" fetchpriority="high")"))
      << imgs[0];
  EXPECT_EQ(imgs[1], R"(<img src=")" + harbour + R"(" srcset=")" + candidates(harbour) +
                         R"(" sizes="100vw" alt="Der Hafen" loading="lazy" fetchpriority="low">)");
  // Every candidate is served at its width, or at the file's own when that is narrower.
  for (const int w : {320, 640, 960, 1280, 1600, 1920}) {
    SCOPED_TRACE(w);
    const auto seen = testsupport::Decode(Fetch(cover + "&w=" + std::to_string(w)));
    EXPECT_EQ(seen.width, std::min(w, testsupport::Decode(kCover).width));
  }
  EXPECT_TRUE(Shows(Fetch(cover), kCover)) << "the cover file's picture";
  EXPECT_TRUE(Shows(Fetch(harbour), kHarbour)) << "the local image file's picture";
  EXPECT_FALSE(Shows(Fetch(cover), kHarbour));

  // A boosted request gets the same page component alone.
  const auto partial = site_->Get("/de/reisen", {"HX-Request: true"});
  EXPECT_TRUE(partial.body.starts_with(R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")" + cover + "\""));
  EXPECT_NE(body.find(partial.body), std::string::npos);
}

TEST_F(MarkdownSite, EnglishUsesTheEnglishFileAndTheHomeKeepsTheLanguage) {
  const auto en = site_->Get("/en/reisen");
  ASSERT_EQ(en.status, 200);
  EXPECT_TRUE(Has(en.body, "<title>Travel</title>")) << "a CR LF file's title ends before its carriage return";
  EXPECT_TRUE(Has(en.body, R"(<meta name="description" content="On the road in Switzerland.">)"));
  EXPECT_TRUE(Has(en.body, "<p>On the road in <em>Switzerland</em>.</p>\n<h2 id=\"route\">Route</h2>"));
  EXPECT_FALSE(Has(en.body, "Unterwegs"));

  const auto home = site_->Get("/en/");
  ASSERT_EQ(home.status, 200);
  EXPECT_TRUE(Has(home.body, "<title>" SITE_DOMAIN "</title>"));
  // Described by what it shows, its pages' titles in the tiles' order: by weight, by date, then
  // as listed, and without the draft.
  EXPECT_TRUE(Has(home.body, R"(<meta name="description" content="At the lake · Alt · Travel · Im Garten">)") ||
              Has(home.body, R"(<meta name="description" content="At the lake · Alt · Im Garten · Travel">)"))
      << home.body;
  EXPECT_TRUE(Has(home.body, R"(<link rel="alternate" hreflang="de" href="https://)" SITE_DOMAIN R"(/de">)"));
  EXPECT_TRUE(Has(home.body, R"(href="/en/reisen" data-preload="mouseover")"));
  EXPECT_TRUE(Has(home.body, R"(href="/en/garten" data-preload="mouseover")"));
  const auto tiles = ImageTags(home.body);
  ASSERT_EQ(tiles.size(), 4u) << home.body;
  for (const auto& tile : tiles) EXPECT_TRUE(Has(tile, R"(" alt="" fetchpriority="high")")) << tile;
}

TEST_F(MarkdownSite, BrokenFoldersStillFail) {
  for (const char* target : {"/de/kaputt"}) {
    SCOPED_TRACE(target);
    const auto res = site_->Get(target);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
  }
}

// The tile links of a home page in order.
std::vector<std::string> TileLinks(const std::string& html) {
  std::vector<std::string> out;
  const std::regex link(R"re(<a class="flex items-center justify-center h-full " href="([^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST_F(MarkdownSite, HomeByWeightThenDateThenListingAndDatesInThePageLanguage) {
  const auto home = site_->Get("/de/");
  ASSERT_EQ(home.status, 200);
  const auto links = TileLinks(home.body);
  ASSERT_EQ(links.size(), 4u) << home.body;
  EXPECT_EQ(links[0], "/de/see") << "weight 1";
  EXPECT_EQ(links[1], "/de/alt") << "dated, no weight";
  // The two pages with neither keep the listing's order.
  std::vector<std::string> listed;
  for (const auto& name : {"reisen", "garten"}) listed.push_back(std::string("/de/") + name);
  EXPECT_TRUE(std::is_permutation(links.begin() + 2, links.end(), listed.begin())) << home.body;
  EXPECT_FALSE(Has(home.body, "entwurf")) << "a draft is no tile";

  const struct {
    const char* target;
    const char* time;
    const char* title;
  } cases[] = {
      {"/de/see", R"(<time datetime="2026-12-21" class="text-lg text-shadow-lg">21. Dezember 2026</time>)", "Am See"},
      {"/en/see", R"(<time datetime="2026-12-21" class="text-lg text-shadow-lg">21 December 2026</time>)", "At the lake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* hx : {"false", "true"}) {
      const auto res = site_->Get(c.target, {std::string("HX-Request: ") + hx});
      ASSERT_EQ(res.status, 200);
      EXPECT_TRUE(Has(res.body, c.time)) << res.body;
      EXPECT_TRUE(Has(res.body, std::string(">") + c.title + "</h1>")) << res.body;
    }
  }
  EXPECT_TRUE(Has(site_->Get("/de/see").body, R"(<meta name="description" content="Am See: Wasser">)"));
  EXPECT_FALSE(Has(site_->Get("/de/reisen").body, "<time")) << "an undated page shows no date";
}

TEST_F(MarkdownSite, ADraftOpensOnlyWithItsPreviewToken) {
  // The owner's command prints the addresses at SITE_URL; the key never shows in its output.
  const std::string siteURL = "https://www.example.org";
  Process cli(kSite, {{"PREVIEW_KEY", kPreviewKey}, {"SITE_URL", siteURL}}, {"--preview-url", "entwurf"});
  ASSERT_EQ(cli.Wait(), 0) << cli.Stderr();
  const auto lines = LinesWith(cli.Stdout(), "?preview=");
  ASSERT_EQ(lines.size(), 2u) << cli.Stdout();
  EXPECT_EQ(cli.Stdout().find(kPreviewKey), std::string::npos);
  ASSERT_TRUE(lines[0].starts_with(siteURL + "/de/entwurf?preview=")) << lines[0];
  ASSERT_TRUE(lines[1].starts_with(siteURL + "/en/entwurf?preview=")) << lines[1];
  // The paths, for this site's own port.
  const std::string de = lines[0].substr(siteURL.size(), lines[0].find_last_not_of("\n") + 1 - siteURL.size());
  const std::string en = lines[1].substr(siteURL.size(), lines[1].find_last_not_of("\n") + 1 - siteURL.size());
  const std::string token = de.substr(de.find('=') + 1);
  EXPECT_EQ(token.size(), 32u);

  // Another folder's token, a token under another key, and a cut one open nothing.
  Process other(kSite, {{"PREVIEW_KEY", kPreviewKey}}, {"--preview-url", "see"});
  ASSERT_EQ(other.Wait(), 0);
  const std::string seeLine = LinesWith(other.Stdout(), "/de/see?preview=").at(0);
  const std::string seeToken = seeLine.substr(seeLine.find('=') + 1, 32);
  Process otherKey(kSite, {{"PREVIEW_KEY", "another-key"}}, {"--preview-url", "entwurf"});
  ASSERT_EQ(otherKey.Wait(), 0);
  const std::string keyLine = LinesWith(otherKey.Stdout(), "/de/entwurf?preview=").at(0);
  const std::string keyToken = keyLine.substr(keyLine.find('=') + 1, 32);
  EXPECT_NE(seeToken, token);
  EXPECT_NE(keyToken, token);
  const std::string draft = "/de/entwurf";
  for (const std::string& target : {draft, draft + "?preview=", draft + "?preview=" + seeToken,
                                    draft + "?preview=" + keyToken, draft + "?preview=" + token.substr(0, 31)}) {
    SCOPED_TRACE(target);
    const auto res = site_->Get(target);
    EXPECT_EQ(res.status, 404);
    EXPECT_TRUE(Has(res.body, "Seite nicht gefunden"));
    EXPECT_FALSE(Has(res.body, "Noch geheim"));
  }

  const struct {
    std::string target;
    const char* mark;
  } cases[] = {{de, "Vorschau"}, {en, "Preview"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (const char* hx : {"false", "true"}) {
      const auto res = site_->Get(c.target, {std::string("HX-Request: ") + hx});
      ASSERT_EQ(res.status, 200);
      EXPECT_TRUE(Has(res.body, "Noch geheim")) << res.body;
      EXPECT_TRUE(Has(res.body, std::string("text-black\">") + c.mark + "</p>")) << res.body;
      EXPECT_EQ(res.Header("Cache-Control"), "private, no-store");
      EXPECT_EQ(res.Header("X-Robots-Tag"), "noindex");
    }
  }
  // A published page says nothing of previews.
  const auto published = site_->Get("/de/see?preview=" + token);
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(published.Header("Cache-Control"), "public, max-age=45");
  EXPECT_FALSE(published.HasHeader("X-Robots-Tag"));
  EXPECT_FALSE(Has(published.body, "Vorschau"));

  Process unset(kSite, {}, {"--preview-url", "entwurf"});
  EXPECT_EQ(unset.Wait(), 1);
  EXPECT_TRUE(Has(unset.Stderr(), "PREVIEW_KEY is not set"));
}

TEST_F(MarkdownSite, AMissingPageIsA404InItsLanguage) {
  const struct {
    const char* target;
    const char* text;
    const char* home;
  } cases[] = {
      {"/de/fehlt", "Seite nicht gefunden", R"(href="/de">Zur Startseite</a>)"},
      {"/en/fehlt", "Page not found", R"(href="/en">To the home page</a>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto full = site_->Get(c.target);
    EXPECT_EQ(full.status, 404);
    EXPECT_TRUE(full.body.starts_with("<!doctype html>")) << full.body;
    EXPECT_TRUE(Has(full.body, std::string("<title>") + c.text + "</title>")) << full.body;
    EXPECT_TRUE(Has(full.body, std::string("<h1 class=\"text-3xl font-bold\">") + c.text + "</h1>")) << full.body;
    EXPECT_TRUE(Has(full.body, c.home)) << full.body;
    EXPECT_TRUE(Has(full.body, R"(<link rel="canonical" href="https://)")) << "the head's addresses are absolute";
    EXPECT_FALSE(Has(full.body, R"(hreflang="en" href="/)")) << full.body;
    const auto partial = site_->Get(c.target, {"HX-Request: true"});
    EXPECT_EQ(partial.status, 404);
    EXPECT_TRUE(partial.body.starts_with("<div ")) << partial.body;
    EXPECT_TRUE(Has(full.body, partial.body)) << "the partial is the document's main";
  }
}

// The placeholder document as it was before the mode existed, with the deployment's addresses.
std::string Golden(const std::string& name, const std::string& images) {
  std::string s = ReadSourceFile("tests/e2e/testdata/" + name);
  for (const auto& [token, value] : std::map<std::string, std::string>{
           {"{images}", images}, {"{cdn}", CDN_BASE_URL}, {"{domain}", SITE_DOMAIN}}) {
    for (std::size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + value.size())) {
      s.replace(at, token.size(), value);
    }
  }
  return s;
}

// The two language links swapped: their order is not fixed.
std::string SwapLanguageLinks(const std::string& doc) {
  const std::regex links(R"((<a href="[^"]*" hreflang="[^"]*"[^>]*>[^<]*</a>)(<a href="[^"]*" hreflang="[^"]*"[^>]*>[^<]*</a>))");
  return std::regex_replace(doc, links, "$2$1");
}

TEST_F(MarkdownSite, WithoutTheModeThePagesAreTheirPlaceholdersByteForByte) {
  const struct {
    const char* mode;
    bool refused;
  } cases[] = {{testsupport::kUnset, false}, {"placeholder", false}, {"Markdown", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == testsupport::kUnset ? "(unset)" : c.mode);
    Site site(*dav_, ImagesURL(), c.mode);
    ASSERT_TRUE(site.serving) << site.proc->Stderr();
    const auto refused = LinesWith(site.proc->Stderr(), "ERROR invalid setting name=PAGE_CONTENT");
    EXPECT_EQ(refused.size(), c.refused ? 1u : 0u) << site.proc->Stderr();

    const std::string page = Golden("placeholder-page-de.html", ImagesURL());
    const auto full = site.Get("/de/reisen");
    EXPECT_TRUE(full.body == page || full.body == SwapLanguageLinks(page)) << full.body;
    const auto partial = site.Get("/en/reisen", {"HX-Request: true"});
    EXPECT_EQ(partial.body, Golden("placeholder-partial-en.html", ImagesURL()));
    const auto home = site.Get("/de/");
    EXPECT_TRUE(Has(home.body, "<title>hello</title><link rel=\"icon\"")) << home.body;
    EXPECT_TRUE(Has(home.body, R"(href="/reisen" preload="mouseover")"));
    EXPECT_FALSE(Has(home.body, "alt=\"\""));
    // No sitemap, no feed, the robots file as built, the extension from the CDN alone.
    EXPECT_EQ(site.Get("/sitemap.xml").status, 302);
    EXPECT_EQ(site.Get("/de/feed.xml").status, 500) << "a page folder named feed.xml, which does not exist";
    EXPECT_EQ(site.Get("/robots.txt").body, "User-agent: *\nAllow: /\n\n# Host\nHost: https://" SITE_DOMAIN "\n");
    EXPECT_EQ(site.Get("/js/htmx-ext-preload.min.js").status, 302);
  }
}

// The sitemap, the feeds and the share tags of the owned pages, checked against the folder they
// come from, with the site's own origin as SITE_URL so that every address they name is asked.
class Syndication : public Served<Syndication> {
 public:
  static void Write(const webdavtest::Apache& dav) {
    const std::string photo = testsupport::MakePhotoJPEG(1600, 1000);
    const auto page = [&](const std::string& uid, const std::string& de, const std::string& en) {
      dav.WriteFile(uid + "/index.md", de);
      if (!en.empty()) dav.WriteFile(uid + "/index.en.md", en);
      dav.WriteFile(uid + "/cover.jpg", photo);
    };
    page("alt", "---\ndate: 2001-02-03\ndescription: \"Alt & neu <b>\"\n---\n# Alt\n\nText.\n",
         "---\ndate: 2001-02-03\n---\n# Old\n\nOld text.\n");
    page("neu", "---\ndate: 2030-06-01\n---\n# Neu\n\nText.\n", "");
    page("entwurf", "---\ndate: 2020-01-01\ndraft: true\n---\n# Entwurf\n", "");
    page("ohnedatum", "# Ohne Datum\n\nText.\n", "");
  }
  static constexpr bool kOwnURL = true;

 protected:
  // The content file's last modification as the content server lists it (its mtime), RFC 3339.
  static std::string FileTime(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(::stat((dav_->Root() + "/" + relative).c_str(), &st), 0) << relative;
    char buf[32];
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
  // GET of an absolute address of the site: its status.
  static int Status(const std::string& url) {
    EXPECT_EQ(url.rfind(site_->origin + "/", 0), 0u) << url;
    return site_->Get(url.substr(site_->origin.size())).status;
  }
};

constexpr const char* kSitemapNS = "http://www.sitemaps.org/schemas/sitemap/0.9";
constexpr const char* kAtomNS = "http://www.w3.org/2005/Atom";

// Per address of the sitemap: its lastmod and its alternates by language.
std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> SitemapOf(const std::string& xml) {
  const auto [root, err] = testsupport::ParseXML(xml);
  EXPECT_EQ(err, "") << xml;
  EXPECT_EQ(root.ns, kSitemapNS);
  std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> out;
  for (const auto* url : root.All("url", kSitemapNS)) {
    std::map<std::string, std::string> alternates;
    for (const auto* link : url->All("link", "http://www.w3.org/1999/xhtml")) {
      EXPECT_EQ(link->Attr("rel"), "alternate");
      alternates[link->Attr("hreflang")] = link->Attr("href");
    }
    const auto* lastmod = url->First("lastmod", kSitemapNS);
    out[url->First("loc", kSitemapNS)->text] = {lastmod ? lastmod->text : "", alternates};
  }
  return out;
}

TEST_F(Syndication, SitemapNamesEveryPublishedPageInEveryLanguage) {
  const auto res = site_->Get("/sitemap.xml");
  ASSERT_EQ(res.status, 200) << site_->proc->Stderr();
  EXPECT_EQ(res.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=45");
  const std::string o = site_->origin;
  const auto urls = SitemapOf(res.body);
  // The later of the date and the file's modification: the file for the old date, the date
  // for the one to come; a home page changes with its newest page. A page written in German
  // alone has a German address alone, and names no other.
  const struct {
    std::string path;  // below the language
    std::string de, en;  // lastmod; en empty: no English address
  } want[] = {
      {"", "2030-06-01T00:00:00Z", FileTime("alt/index.en.md")},
      {"/alt", FileTime("alt/index.md"), FileTime("alt/index.en.md")},
      {"/neu", "2030-06-01T00:00:00Z", ""},
      {"/ohnedatum", FileTime("ohnedatum/index.md"), ""},
  };
  EXPECT_EQ(urls.size(), 6u) << res.body;
  EXPECT_FALSE(Has(res.body, "entwurf")) << "a draft is left out";
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    std::map<std::string, std::string> alternates = {{"de", o + "/de" + w.path}, {"x-default", o + "/de" + w.path}};
    if (!w.en.empty()) alternates.emplace("en", o + "/en" + w.path);
    for (const auto& [lang, lastmod] : {std::pair{"de", w.de}, std::pair{"en", w.en}}) {
      const auto it = urls.find(o + "/" + lang + w.path);
      if (lastmod.empty()) {
        EXPECT_EQ(it, urls.end()) << res.body;
        continue;
      }
      ASSERT_NE(it, urls.end()) << res.body;
      EXPECT_EQ(it->second.first, lastmod);
      EXPECT_EQ(it->second.second, alternates);
    }
  }
  // Every address it names answers.
  for (const auto& [loc, entry] : urls) {
    EXPECT_EQ(Status(loc), 200) << loc;
    for (const auto& [lang, href] : entry.second) EXPECT_EQ(Status(href), 200) << href;
  }
  // The robots file names it.
  EXPECT_TRUE(Has(site_->Get("/robots.txt").body, "\nSitemap: " + o + "/sitemap.xml\n"));

  // Live from the folder: a new page is in the next sitemap.
  dav_->WriteFile("spaet/index.md", "# Spät\n");
  dav_->WriteFile("spaet/cover.jpg", testsupport::MakePhotoJPEG(64, 40));
  const auto again = SitemapOf(site_->Get("/sitemap.xml").body);
  EXPECT_EQ(again.size(), urls.size() + 1);
  EXPECT_EQ(again.count(o + "/de/spaet"), 1u);
}

TEST_F(Syndication, FeedsHoldTheDatedPublishedPagesNewestFirst) {
  const std::string o = site_->origin;
  const struct {
    const char* lang;
    std::vector<std::string> titles;
    std::string oldSummary;
    std::string updated;
  } cases[] = {
      {"de", {"Neu", "Alt"}, "Alt & neu <b>", "2030-06-01T00:00:00Z"},
      // Neu is written in German alone: it is in the German feed only.
      {"en", {"Old"}, "Old text.", FileTime("alt/index.en.md")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string home = o + "/" + c.lang;
    const auto res = site_->Get("/" + std::string(c.lang) + "/feed.xml");
    ASSERT_EQ(res.status, 200) << site_->proc->Stderr();
    EXPECT_EQ(res.Header("Content-Type"), "application/atom+xml; charset=utf-8");
    const auto [feed, err] = testsupport::ParseXML(res.body);
    ASSERT_EQ(err, "") << res.body;
    EXPECT_EQ(feed.ns, kAtomNS);
    EXPECT_EQ(feed.First("id", kAtomNS)->text, home + "/feed.xml");
    EXPECT_EQ(feed.First("updated", kAtomNS)->text, c.updated);
    const auto entries = feed.All("entry", kAtomNS);
    std::vector<std::string> titles;
    for (const auto* e : entries) titles.push_back(e->First("title", kAtomNS)->text);
    EXPECT_EQ(titles, c.titles) << "no draft, no page without a date";
    ASSERT_EQ(entries.size(), c.titles.size());
    const auto* old = entries.back();
    EXPECT_EQ(old->First("id", kAtomNS)->text, home + "/alt");
    EXPECT_EQ(old->First("published", kAtomNS)->text, "2001-02-03T00:00:00Z");
    EXPECT_EQ(old->First("updated", kAtomNS)->text,
              FileTime(std::string("alt/index") + (c.lang == std::string("en") ? ".en" : "") + ".md"));
    EXPECT_EQ(old->First("summary", kAtomNS)->text, c.oldSummary);
    for (const auto* e : entries) {
      const auto links = e->All("link", kAtomNS);
      ASSERT_EQ(links.size(), 2u);
      EXPECT_EQ(Status(links[0]->Attr("href")), 200);
      // The cover's share card, from the image service, versioned.
      EXPECT_EQ(links[1]->Attr("rel"), "enclosure");
      EXPECT_TRUE(std::regex_match(links[1]->Attr("href"),
                                   std::regex("http://127\\.0\\.0\\.1:" + std::to_string(images_port_) +
                                              "/[A-Za-z0-9_-]+\\?card&v=[0-9a-f]{12}")))
          << links[1]->Attr("href");
    }
  }
}

// What a link preview reads: absolute addresses that answer, and a card of the stated size.
TEST_F(Syndication, ShareTagsNameAbsoluteAddressesAndACard) {
  const std::string o = site_->origin;
  const auto res = site_->Get("/en/alt");
  ASSERT_EQ(res.status, 200);
  const auto meta = [&](const std::string& attr, const std::string& key) {
    std::smatch m;
    const std::regex re("<meta " + attr + "=\"" + key + "\" content=\"([^\"]*)\">");
    return std::regex_search(res.body, m, re) ? m[1].str() : std::string("(none)");
  };
  EXPECT_TRUE(Has(res.body, R"(<link rel="canonical" href=")" + o + R"(/en/alt">)"));
  EXPECT_EQ(meta("property", "og:url"), o + "/en/alt");
  EXPECT_EQ(meta("property", "og:type"), "article");
  EXPECT_EQ(meta("property", "og:title"), "Old");
  EXPECT_EQ(meta("property", "og:description"), "Old text.");
  EXPECT_EQ(meta("property", "og:locale"), "en_GB");
  EXPECT_EQ(meta("property", "og:locale:alternate"), "de_CH");
  EXPECT_EQ(meta("name", "twitter:card"), "summary_large_image");
  EXPECT_TRUE(Has(res.body, R"(<link rel="alternate" type="application/atom+xml" title=")" SITE_DOMAIN R"(" href=")" + o +
                                "/en/feed.xml\">"));
  EXPECT_EQ(Status(o + "/en/feed.xml"), 200);
  EXPECT_EQ(Status(o + "/js/htmx-ext-preload.min.js"), 200);
  const std::string card = std::regex_replace(meta("property", "og:image"), std::regex("&amp;"), "&");
  const std::string images = ImagesURL();
  ASSERT_EQ(card.rfind(images + "/", 0), 0u) << card;
  EXPECT_TRUE(card.find("?card&v=") != std::string::npos) << card;
  // The card is a JPEG of the stated size, cut from the 1600 x 1000 cover; its address names
  // the cover's version, so it may be kept for good.
  const auto shown = Request(images_port_, "GET", card.substr(images.size()), {"Accept: image/avif,image/webp,*/*"});
  ASSERT_EQ(shown.status, 200) << card;
  EXPECT_EQ(shown.Header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(Has(shown.Header("Cache-Control"), "immutable")) << shown.Header("Cache-Control");
  const auto decoded = testsupport::Decode(shown.body);
  EXPECT_EQ(decoded.width, 1200);
  EXPECT_EQ(decoded.height, 630);
  // So are the page's own pictures at their versioned addresses.
  std::smatch cover;
  ASSERT_TRUE(std::regex_search(res.body, cover, std::regex(R"re(<img src="([^"]+\?v=[0-9a-f]{12})")re"))) << res.body;
  const auto tile = Request(images_port_, "GET", cover[1].str().substr(images.size()) + "&w=960");
  EXPECT_EQ(tile.status, 200);
  EXPECT_TRUE(Has(tile.Header("Cache-Control"), "immutable")) << tile.Header("Cache-Control");
  EXPECT_TRUE(Has(res.body, R"(<meta property="og:image:type" content="image/jpeg"><meta property="og:image:width" content="1200">)"
                            R"(<meta property="og:image:height" content="630"><meta property="og:image:alt" content="Old">)"));
  // The home page's card is the site's, a JPEG of that size too.
  const auto home = site_->Get("/de/");
  std::smatch siteCard;
  ASSERT_TRUE(std::regex_search(home.body, siteCard, std::regex(R"re(<meta property="og:image" content="([^"]+)">)re")));
  EXPECT_TRUE(std::regex_match(siteCard[1].str(), std::regex(images + "/card\\?v=[0-9a-f]{12}"))) << siteCard[1];
  const auto shownHome = Request(images_port_, "GET", siteCard[1].str().substr(images.size()));
  ASSERT_EQ(shownHome.status, 200);
  EXPECT_EQ(shownHome.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(testsupport::Decode(shownHome.body).width, 1200);
  EXPECT_EQ(testsupport::Decode(shownHome.body).height, 630);
}

// What an owner meets first: pages without a picture, folder names that need percent-encoding,
// in both languages, on the home page, the page, the feed, the sitemap and the head.
class Publishing : public Served<Publishing> {
 public:
  // Folder names that are not valid in an address as they are.
  static inline const std::vector<std::pair<std::string, std::string>> kNames = {
      {"mit leer", "mit%20leer"},           {"hash#tag", "hash%23tag"},
      {"frage?x=1&y=2", "frage%3Fx=1&y=2"}, {"pro%41zent", "pro%2541zent"},
      {"quote\"s'", "quote%22s'"},          {"über straße", "%C3%BCber%20stra%C3%9Fe"},
      {"日本語", "%E6%97%A5%E6%9C%AC%E8%AA%9E"},
  };
  static void Write(const webdavtest::Apache& dav) {
    dav.WriteFile("bild/index.md", "---\nweight: 1\ndate: 2026-01-02\nupdated: 2026-01-20\n---\n# Bild\n\nMit Bild.\n");
    dav.WriteFile("bild/index.en.md", "---\nweight: 1\ndate: 2026-01-02\n---\n# Picture\n\nWith a picture.\n");
    dav.WriteFile("bild/cover.jpg", testsupport::MakePhotoJPEG(1600, 1000));
    dav.WriteFile("notiz/index.md", "---\ndate: 2026-03-04\n---\n# Notiz\n\nNur Text.\n");
    dav.WriteFile("notiz/index.en.md", "---\ndate: 2026-03-04\n---\n# Note\n\nText only.\n");
    for (const Bad& b : kBad) dav.WriteFile(std::string(b.uid) + "/index.md", b.text);
    dav.WriteFile("nurdeutsch/index.md", "---\ndate: 2026-04-05\n---\n# Nur Deutsch\n\nKein englischer Text.\n");
    dav.WriteFile("entwurfde/index.md", "---\ndraft: true\n---\n# Entwurf\n\nNoch geheim.\n");
    for (const auto& [name, encoded] : kNames) {
      dav.WriteFile(name + "/index.md", "---\ndate: 2026-02-01\n---\n# DE " + name + "\n\nText.\n");
      dav.WriteFile(name + "/index.en.md", "---\ndate: 2026-02-01\n---\n# EN " + name + "\n\nText.\n");
    }
  }
  static constexpr bool kOwnURL = true;
  static inline const std::map<std::string, std::string> kExtra = {{"CONTENT_FILE_MAX_KB", "256"}};

  // Content files with an owner's mistakes in them.
  struct Bad {
    const char* uid;
    std::string text;
    int status;           // of /de/UID
    const char* title;    // of the page, when it answers 200
    const char* log;      // the Error line's start, logged once; nullptr for none
    const char* shows;    // part of the page; nullptr for nothing to look for
  };
  static inline const Bad kBad[] = {
      {"riesig", "# Riesig\n\n" + std::string(300 << 10, 'x') + "\n", 200, "riesig",
       "ERROR content file too large path=/riesig/index.md size=", nullptr},
      {"grossblock", "---\nx: " + std::string(70 << 10, 'y') + "\n---\n# Großer Block\n", 200, "Großer Block",
       "ERROR invalid front matter path=/grossblock/index.md err=\"malformed front matter: longer than 64 KiB\"", "<pre>"},
      {"tippfehler", "---\ndraft: \"yes\"\n---\n# Tippfehler\n\nGeheim.\n", 404, nullptr,
       "ERROR invalid front matter path=/tippfehler/index.md err=\"malformed front matter: draft: not true or false\"",
       nullptr},
      {"bom", "\xEF\xBB\xBF---\ndate: 2026-01-05\n---\n# Mit BOM\n\nText.\n", 200, "Mit BOM", nullptr,
       R"(<time datetime="2026-01-05")"},
      {"ohnetitel", "Nur Text, kein Titel.\n", 200, "ohnetitel",
       "ERROR content file without a title path=/ohnetitel/index.md", "<p>Nur Text, kein Titel.</p>"},
      {"nurcr", "---\rdate: 2026-01-06\r---\r# Nur CR\rText\r", 200, "Nur CR", nullptr, "<p>Text</p>"},
      {"leer", "---\n---\n", 200, "leer", "ERROR content file without a title path=/leer/index.md", nullptr},
      // UTF-16, as some editors save: read as the text it is.
      {"utf16", std::string("\xFF\xFE#\0 \0\xDC\0\n\0\n\0T\0e\0x\0t\0\n\0", 22), 200, "\xC3\x9C", nullptr,
       "<p>Text</p>"},
      {"steuer", "---\ndescription: \"a\\0b\"\n---\n# Steuer\x01zeichen \xC3\n\nText \x02.\n", 200,
       "Steuer\xEF\xBF\xBDzeichen \xEF\xBF\xBD", nullptr, "<p>Text \xEF\xBF\xBD.</p>"},
      {"altjahr", "---\ndate: 0999-01-01\n---\n# Altes Jahr\n", 200, "Altes Jahr",
       "ERROR invalid front matter path=/altjahr/index.md err=\"malformed front matter: date: not a date written YYYY-MM-DD\"",
       "<pre>"},
  };

 protected:
  static std::string Path(const std::string& url) {
    EXPECT_EQ(url.rfind(site_->origin + "/", 0), 0u) << url;
    return url.substr(site_->origin.size());
  }
  static std::string Attribute(const std::string& html, const std::string& before) {
    const std::size_t at = html.find(before);
    if (at == std::string::npos) return "(none)";
    const std::size_t start = at + before.size();
    // The five replacements of the HTML escaper, undone.
    std::string value = html.substr(start, html.find('"', start) - start);
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      for (std::size_t p = value.find(entity); p != std::string::npos; p = value.find(entity, p + 1)) {
        value.replace(p, std::string_view(entity).size(), c);
      }
    }
    return value;
  }
};

TEST_F(Publishing, APageWithoutAPictureIsAPage) {
  for (const auto& [lang, title] : {std::pair{"de", "Notiz"}, std::pair{"en", "Note"}}) {
    SCOPED_TRACE(lang);
    const std::string o = site_->origin + "/" + lang;
    const auto page = site_->Get("/" + std::string(lang) + "/notiz");
    ASSERT_EQ(page.status, 200) << site_->proc->Stderr();
    EXPECT_TRUE(Has(page.body, std::string(">") + title + "</h1>")) << page.body;
    EXPECT_TRUE(ImageTags(page.body).empty()) << "no hero image: " << page.body;
    EXPECT_TRUE(Has(page.body, R"(<div class="row-start-1 col-start-1 w-full h-96 bg-neutral-800"></div>)"));

    // On the home page beside the page with a picture, as a tile of the same height.
    const auto home = site_->Get("/" + std::string(lang) + "/");
    ASSERT_EQ(home.status, 200);
    const auto links = TileLinks(home.body);
    EXPECT_NE(std::find(links.begin(), links.end(), "/" + std::string(lang) + "/notiz"), links.end()) << home.body;
    EXPECT_EQ(ImageTags(home.body).size(), 1u) << "the one picture is the other page's";

    // In the feed (without an enclosure) and the sitemap.
    const auto feed = site_->Get("/" + std::string(lang) + "/feed.xml");
    const auto [xml, err] = testsupport::ParseXML(feed.body);
    ASSERT_EQ(err, "") << feed.body;
    bool listed = false;
    for (const auto* e : xml.All("entry", kAtomNS)) {
      if (e->First("id", kAtomNS)->text != o + "/notiz") continue;
      listed = true;
      EXPECT_EQ(e->All("link", kAtomNS).size(), 1u) << "no enclosure without a picture";
    }
    EXPECT_TRUE(listed) << feed.body;
    EXPECT_EQ(SitemapOf(site_->Get("/sitemap.xml").body).count(o + "/notiz"), 1u);
  }
  EXPECT_EQ(LinesWith(site_->proc->Stderr(), "no cover").size(), 0u) << "not a fault";
}

TEST_F(Publishing, FolderNamesArePercentEncodedAsOnePathSegment) {
  const auto sitemap = SitemapOf(site_->Get("/sitemap.xml").body);
  for (const auto& [name, encoded] : kNames) {
    SCOPED_TRACE(name);
    for (const std::string lang : {"de", "en"}) {
      SCOPED_TRACE(lang);
      const std::string path = "/" + lang + "/" + encoded;
      const std::string url = site_->origin + path;
      const auto home = site_->Get("/" + lang + "/");
      const auto links = TileLinks(home.body);
      EXPECT_NE(std::find(links.begin(), links.end(), platform::text::EscapeHTML(path)), links.end()) << home.body;

      const auto page = site_->Get(path);
      ASSERT_EQ(page.status, 200) << path;
      const std::string title = (lang == "de" ? "DE " : "EN ") + name;
      EXPECT_TRUE(Has(page.body, "<title>" + platform::text::EscapeHTML(title) + "</title>")) << page.body;
      EXPECT_EQ(Attribute(page.body, R"(<link rel="canonical" href=")"), url);
      EXPECT_EQ(Attribute(page.body, R"(<meta property="og:url" content=")"), url);
      for (const std::string other : {"de", "en"}) {
        const std::string alternate = Attribute(page.body, R"(<link rel="alternate" hreflang=")" + other + R"(" href=")");
        EXPECT_EQ(alternate, site_->origin + "/" + other + "/" + encoded);
        EXPECT_EQ(site_->Get(Path(alternate)).status, 200) << alternate;
        // The header's language links too.
        EXPECT_TRUE(Has(page.body, R"(<a href="/)" + other + "/" + platform::text::EscapeHTML(encoded) + R"(" hreflang=")" + other + "\""))
            << page.body;
      }

      const auto it = sitemap.find(url);
      ASSERT_NE(it, sitemap.end()) << url;
      for (const auto& [hreflang, href] : it->second.second) EXPECT_EQ(site_->Get(Path(href)).status, 200) << href;

      const auto feed = testsupport::ParseXML(site_->Get("/" + lang + "/feed.xml").body).first;
      bool listed = false;
      for (const auto* e : feed.All("entry", kAtomNS)) {
        if (e->First("id", kAtomNS)->text != url) continue;
        listed = true;
        EXPECT_EQ(e->First("link", kAtomNS)->Attr("href"), url);
      }
      EXPECT_TRUE(listed) << url;
    }
  }
}

// Each mistake: one clear Error line however often the page is asked for, a sound page (or a
// draft kept a draft), and the rest of the site still answers.
TEST_F(Publishing, BadContentIsContained) {
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.uid);
    const std::string path = "/de/" + std::string(b.uid);
    for (int i = 0; i < 2; ++i) {
      const auto page = site_->Get(path);
      ASSERT_EQ(page.status, b.status) << page.body.substr(0, 400);
      if (b.status == 200) {
        EXPECT_TRUE(Has(page.body, "<title>" + platform::text::EscapeHTML(b.title) + "</title>")) << page.body.substr(0, 600);
      }
      if (b.shows) {
        EXPECT_TRUE(Has(page.body, b.shows)) << page.body.substr(0, 2000);
      }
      EXPECT_FALSE(Has(page.body, "<hr")) << "no fence is read as a rule";
      for (const char c : page.body) {
        const auto u = static_cast<unsigned char>(c);
        ASSERT_FALSE(u < 0x20 && u != '\n' && u != '\t' && u != '\r') << "a control byte " << static_cast<int>(u);
      }
    }
    const auto home = site_->Get("/de/");
    ASSERT_EQ(home.status, 200);
    const auto links = TileLinks(home.body);
    const bool tile = std::find(links.begin(), links.end(), path) != links.end();
    EXPECT_EQ(tile, b.status == 200) << "a page is on the home page, a draft is not";
    EXPECT_EQ(site_->Get("/sitemap.xml").status, 200);
    EXPECT_EQ(site_->Get("/de/feed.xml").status, 200);
    if (b.log) {
      ASSERT_TRUE(site_->proc->WaitForStderr(b.log)) << site_->proc->Stderr().substr(0, 4000);
      EXPECT_EQ(LinesWith(site_->proc->Stderr(), b.log).size(), 1u) << "once, not per request";
    }
  }
  EXPECT_EQ(LinesWith(site_->proc->Stderr(), "could not open path").size(), 0u) << site_->proc->Stderr().substr(0, 4000);
}

// A page written in German alone: reachable in English, but saying what it is everywhere.
TEST_F(Publishing, AnUntranslatedPageSaysItsLanguage) {
  const std::string o = site_->origin;
  Process cli(kSite, {{"PREVIEW_KEY", kPreviewKey}, {"SITE_URL", o}}, {"--preview-url", "entwurfde"});
  ASSERT_EQ(cli.Wait(), 0) << cli.Stderr();
  const auto previews = LinesWith(cli.Stdout(), "?preview=");
  ASSERT_EQ(previews.size(), 2u);
  const std::string preview = Path(previews[1].substr(0, previews[1].find_last_not_of('\n') + 1));
  ASSERT_TRUE(preview.starts_with("/en/entwurfde?preview=")) << preview;

  const struct {
    std::string target;  // in English
    std::string canonical;
    const char* title;
  } cases[] = {
      {"/en/nurdeutsch", o + "/de/nurdeutsch", "Nur Deutsch"},
      {preview, o + "/de/entwurfde", "Entwurf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto page = site_->Get(c.target);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.starts_with(R"(<!doctype html><html lang="en">)")) << "the site's own words are English";
    EXPECT_TRUE(Has(page.body, std::string(R"( lang="de">)") + c.title + "</h1>")) << page.body;
    EXPECT_TRUE(Has(page.body, R"(<section class="max-w-6xl w-full prose prose-invert text-justify" lang="de">)"));
    EXPECT_EQ(Attribute(page.body, R"(<link rel="canonical" href=")"), c.canonical);
    EXPECT_EQ(Attribute(page.body, R"(<meta property="og:url" content=")"), c.canonical);
    EXPECT_EQ(Attribute(page.body, R"(<meta property="og:locale" content=")"), "de_CH");
    EXPECT_EQ(Attribute(page.body, R"(<link rel="alternate" hreflang="de" href=")"), c.canonical);
    EXPECT_EQ(Attribute(page.body, R"(<link rel="alternate" hreflang="x-default" href=")"), c.canonical);
    EXPECT_FALSE(Has(page.body, R"(<link rel="alternate" hreflang="en")")) << "no English address is named";
    // In German it is a page like any other.
    const auto de = site_->Get("/de/" + c.target.substr(4));
    ASSERT_EQ(de.status, 200);
    EXPECT_TRUE(Has(de.body, std::string(R"(text-shadow-lg">)") + c.title + "</h1>")) << de.body;
    EXPECT_EQ(Attribute(de.body, R"(<link rel="canonical" href=")"), c.canonical);
  }

  // The English home lists it, marked; the German one as any page.
  const auto en = site_->Get("/en/");
  EXPECT_TRUE(Has(en.body, R"(href="/en/nurdeutsch" data-preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg" lang="de">Nur Deutsch</h2><span )"))
      << en.body;
  EXPECT_FALSE(Has(en.body, R"(lang="de">Note</h2>)")) << "a translated page is not marked";
  EXPECT_TRUE(Has(site_->Get("/de/").body, R"(href="/de/nurdeutsch" data-preload="mouseover"><h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">Nur Deutsch</h2></a>)"));

  // The German feed only, and one address in the sitemap.
  const auto ids = [&](const std::string& lang) {
    std::vector<std::string> out;
    const auto feed = testsupport::ParseXML(site_->Get("/" + lang + "/feed.xml").body).first;
    for (const auto* e : feed.All("entry", kAtomNS)) out.push_back(e->First("id", kAtomNS)->text);
    return out;
  };
  const auto de = ids("de"), english = ids("en");
  EXPECT_NE(std::find(de.begin(), de.end(), o + "/de/nurdeutsch"), de.end());
  EXPECT_EQ(std::find(english.begin(), english.end(), o + "/en/nurdeutsch"), english.end());
  EXPECT_NE(std::find(english.begin(), english.end(), o + "/en/notiz"), english.end()) << "a translated page is there";
  const auto sitemap = SitemapOf(site_->Get("/sitemap.xml").body);
  EXPECT_EQ(sitemap.count(o + "/en/nurdeutsch"), 0u);
  ASSERT_EQ(sitemap.count(o + "/de/nurdeutsch"), 1u);
  const std::map<std::string, std::string> alternates = {{"de", o + "/de/nurdeutsch"}, {"x-default", o + "/de/nurdeutsch"}};
  EXPECT_EQ(sitemap.at(o + "/de/nurdeutsch").second, alternates);
}

// A feed reader's poll of an unchanged feed or sitemap moves no body: a strong entity tag and
// the last change, and 304 for either.
TEST_F(Publishing, FeedsAndTheSitemapAnswerConditionalRequests) {
  for (const std::string target : {"/sitemap.xml", "/de/feed.xml", "/en/feed.xml"}) {
    SCOPED_TRACE(target);
    const auto first = site_->Get(target);
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.Header("ETag");
    ASSERT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}[0-9]+\""))) << etag;
    const std::string modified = first.Header("Last-Modified");
    const auto since = platform::text::ParseHTTPDate(modified);
    ASSERT_TRUE(since.has_value()) << modified;
    const std::string before = platform::text::FormatHTTPDate(*since - std::chrono::seconds(1));
    const struct {
      std::vector<std::string> headers;
      int status;
    } cases[] = {
        {{"If-None-Match: " + etag}, 304},
        {{"If-None-Match: \"other\", " + etag}, 304},
        {{"If-None-Match: \"other\""}, 200},
        {{"If-Modified-Since: " + modified}, 304},
        {{"If-Modified-Since: " + before}, 200},
        // The entity tag decides where both are given.
        {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},
        {{"If-Modified-Since: yesterday"}, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.headers.back());
      const auto res = site_->Get(target, c.headers);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.Header("ETag"), etag);
      EXPECT_EQ(res.Header("Last-Modified"), modified);
      EXPECT_EQ(res.body, c.status == 304 ? "" : first.body);
      EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=45");
    }
  }
  // The newest entry's time is the feed's last change, and an owner's "updated" wins over the
  // file's time.
  const auto feed = testsupport::ParseXML(site_->Get("/de/feed.xml").body).first;
  const auto* updated = feed.First("updated", kAtomNS);
  ASSERT_NE(updated, nullptr);
  std::string newest;
  for (const auto* e : feed.All("entry", kAtomNS)) newest = std::max(newest, e->First("updated", kAtomNS)->text);
  EXPECT_EQ(updated->text, newest);
  bool seen = false;
  for (const auto* e : feed.All("entry", kAtomNS)) {
    if (e->First("id", kAtomNS)->text != site_->origin + "/de/bild") continue;
    seen = true;
    EXPECT_EQ(e->First("updated", kAtomNS)->text, "2026-01-20T00:00:00Z");
    EXPECT_EQ(e->First("published", kAtomNS)->text, "2026-01-02T00:00:00Z");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(SitemapOf(site_->Get("/sitemap.xml").body).at(site_->origin + "/de/bild").first, "2026-01-20T00:00:00Z");
}

// The site's card: the first tile's cover, cut to 1200 x 630, for the home pages and the pages
// without a picture; the owner's card.png at the top once there is one.
TEST_F(Publishing, TheSiteCardIsARasterCardOfTheFirstTile) {
  const std::string images = ImagesURL();
  const auto meta = [](const std::string& body, const std::string& key) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("<meta property=\"" + key + "\" content=\"([^\"]*)\">")) ? m[1].str()
                                                                                                    : std::string("(none)");
  };
  const auto fetch = [&](const std::string& url) {
    EXPECT_EQ(url.rfind(images + "/", 0), 0u) << url;
    return Request(images_port_, "GET", std::regex_replace(url.substr(images.size()), std::regex("&amp;"), "&"));
  };
  // Bild comes first (weight 1): the site's card is its cover's card, at its version.
  const auto bildCard = Request(images_port_, "GET", "/" + UID("/bild/cover.jpg") + "?card");
  ASSERT_EQ(bildCard.status, 200);
  const struct {
    const char* target;
    const char* alt;
    bool site;  // the site's card, else the page's own
  } cases[] = {
      {"/de/", SITE_DOMAIN, true}, {"/en/", SITE_DOMAIN, true}, {"/de/notiz", "Notiz", true},
      {"/en/nurdeutsch", "Nur Deutsch", true}, {"/de/fehlt", "Seite nicht gefunden", true}, {"/de/bild", "Bild", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto page = site_->Get(c.target);
    const std::string card = meta(page.body, "og:image");
    if (c.site) {
      EXPECT_TRUE(card.rfind(images + "/card", 0) == 0) << card;
    } else {
      EXPECT_TRUE(Has(card, "?card&amp;v=")) << card;
    }
    EXPECT_EQ(meta(page.body, "og:image:type"), "image/jpeg");
    EXPECT_EQ(meta(page.body, "og:image:width"), "1200");
    EXPECT_EQ(meta(page.body, "og:image:height"), "630");
    EXPECT_EQ(meta(page.body, "og:image:alt"), c.alt);
    const auto shown = fetch(card);
    ASSERT_EQ(shown.status, 200) << card;
    EXPECT_EQ(shown.Header("Content-Type"), "image/jpeg");
    const auto decoded = testsupport::Decode(shown.body);
    EXPECT_EQ(decoded.width, 1200);
    EXPECT_EQ(decoded.height, 630);
    EXPECT_EQ(shown.body, bildCard.body) << "the first tile's cover, cut as its own card is";
  }
  const std::string home = meta(site_->Get("/de/").body, "og:image");
  EXPECT_TRUE(std::regex_match(home, std::regex(images + "/card\\?v=[0-9a-f]{12}"))) << home;
  EXPECT_TRUE(Has(fetch(home).Header("Cache-Control"), "immutable")) << "its version is the cover's";

  // The owner's own card wins; the address the home page gave out is no longer for good.
  dav_->WriteFile("card.png", testsupport::MakePhotoPNG(1400, 800));
  const auto own = Request(images_port_, "GET", "/" + UID("/card.png") + "?card");
  ASSERT_EQ(own.status, 200);
  const auto now = fetch(home);
  EXPECT_EQ(now.body, own.body);
  EXPECT_EQ(testsupport::Decode(now.body).width, 1200);
  EXPECT_FALSE(Has(now.Header("Cache-Control"), "immutable")) << now.Header("Cache-Control");
}

// A site without any picture still shares a raster card: a plain one of the same size.
class NoPictures : public Served<NoPictures> {
 public:
  static void Write(const webdavtest::Apache& dav) { dav.WriteFile("text/index.md", "# Nur Text\n\nKein Bild.\n"); }
  static constexpr bool kOwnURL = true;
};

TEST_F(NoPictures, TheSiteCardIsAPlainJPEG) {
  const auto home = site_->Get("/de/");
  ASSERT_EQ(home.status, 200);
  EXPECT_TRUE(Has(home.body, R"(<meta property="og:image" content=")" + ImagesURL() + R"(/card">)")) << home.body;
  const auto card = Request(images_port_, "GET", "/card");
  ASSERT_EQ(card.status, 200);
  EXPECT_EQ(card.Header("Content-Type"), "image/jpeg");
  const auto decoded = testsupport::Decode(card.body);
  EXPECT_EQ(decoded.width, 1200);
  EXPECT_EQ(decoded.height, 630);
}

}  // namespace
