// The whole site: the real binary against a real Apache WebDAV server over TLS.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "platform/compress/compress.hpp"
#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using e2etest::Pictures;
using e2etest::WriteSampleTree;
using e2etest::kSite;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::WaitServing;

const std::string kPassword = "e2e-pw-7f3a91";

std::map<std::string, std::string> SiteEnv(int port, const webdavtest::Apache& dav, const std::string& pw,
                                           const std::string& concurrency = testsupport::kUnset) {
  return {{"PORT", std::to_string(port)}, {"CONTENT_ORIGIN", dav.Origin()},
          {"CONTENT_CA_FILE", dav.CAFile()}, {"TEST_PW", pw}, {"CONTENT_CONCURRENCY", concurrency}};
}

// Home tiles' titles in document order.
std::vector<std::string> TileTitles(const std::string& html) {
  std::vector<std::string> out;
  const std::regex h2(R"(<h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">([^<]*)</h2>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), h2); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class SiteWithContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webdavtest::Apache::Installed()) return;
    dav_ = new webdavtest::Apache(webdavtest::ApacheOptions{"basic", kPassword, 0});
    if (!dav_->Started()) return;
    WriteSampleTree(*dav_, Pictures::kStandIns);
    port_ = testsupport::FreePort();
    site_ = new Process(kSite, SiteEnv(port_, *dav_, kPassword));
    serving_ = WaitServing(*site_, port_);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete dav_;
    site_ = nullptr;
    dav_ = nullptr;
  }
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    ASSERT_TRUE(serving_) << site_->Stderr();
  }

  // The page folders in the server's own listing order, as the page service logged it.
  static std::vector<std::string> ListingOrder() {
    const auto info = LinesWith(site_->Stderr(), "INFO file info");
    std::vector<std::string> names;
    if (info.empty()) return names;
    const std::regex dir(R"(Dir : '/([^/']+)/')");
    for (auto it = std::sregex_iterator(info[0].begin(), info[0].end(), dir); it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }

  static webdavtest::Apache* dav_;
  static Process* site_;
  static int port_;
  static bool serving_;
};

webdavtest::Apache* SiteWithContent::dav_ = nullptr;
Process* SiteWithContent::site_ = nullptr;
int SiteWithContent::port_ = 0;
bool SiteWithContent::serving_ = false;

TEST_F(SiteWithContent, HomePageListsGoodFoldersInListingOrder) {
  std::vector<std::string> want;
  for (const auto& name : ListingOrder()) {
    if (name == "reisen") want.push_back("Reisen");
    if (name == "garten") want.push_back("Im Garten");
  }
  ASSERT_EQ(want.size(), 2u) << site_->Stderr();
  for (const char* target : {"/de", "/de/"}) {
    SCOPED_TRACE(target);
    const auto res = Request(port_, "GET", target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=45");
    EXPECT_EQ(res.Header("Vary"), "HX-Request, Accept-Encoding");
    EXPECT_TRUE(res.body.starts_with("<!doctype html><html lang=\"de\">")) << res.body.substr(0, 80);
    EXPECT_EQ(TileTitles(res.body), want);
    EXPECT_NE(res.body.find("<a class=\"flex items-center justify-center h-full \" href=\"/reisen\" preload=\"mouseover\">"),
              std::string::npos);
  }
  const auto en = Request(port_, "GET", "/en/");
  std::vector<std::string> want_en;
  for (const auto& t : want) want_en.push_back(t == "Reisen" ? "Travel" : t);
  EXPECT_EQ(TileTitles(en.body), want_en) << "the English content file wins for en";

  const auto head = Request(port_, "HEAD", "/de/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  const auto partial = Request(port_, "GET", "/de/", {"HX-Request: true"});
  EXPECT_TRUE(partial.body.starts_with("<div class=\"grid grid-cols-1 grid-rows-1\">")) << partial.body.substr(0, 80);
  EXPECT_EQ(partial.Header("Vary"), "HX-Request, Accept-Encoding");
}

TEST_F(SiteWithContent, AnswersOfTheSiteRoutes) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* cache;  // nullptr: no Cache-Control at all
    const char* location;
    const char* body_has;
    const char* vary;  // nullptr: no Vary at all
  } cases[] = {
      {"GET", "/en/reisen", 200, "public, max-age=45", nullptr, "This is my page Title", "HX-Request, Accept-Encoding"},
      {"GET", "/de/fehlt", 500, "public, max-age=45", nullptr, nullptr, nullptr},
      {"GET", "/de/kaputt", 500, "public, max-age=45", nullptr, nullptr, nullptr},
      {"GET", "/de/ohnebild", 500, "public, max-age=45", nullptr, nullptr, nullptr},
      {"GET", "/de/favicon.png", 500, "public, max-age=45", nullptr, nullptr, nullptr},
      {"GET", "/de/css/missing.css", 404, nullptr, nullptr, "404 page not found", nullptr},
      {"POST", "/de/reisen", 404, nullptr, nullptr, "404 page not found", nullptr},
      {"POST", "/de/", 200, "public, max-age=45", nullptr, "<a href=\"css/\">css/</a>", nullptr},
      {"GET", "/de/%2E%2E", 307, "public, max-age=45", "/", nullptr, nullptr},
      {"GET", "/de/js/htmx.min.js/", 200, "public, max-age=45", nullptr, "htmx", "Accept-Encoding"},
      {"GET", "/travel", 302, "public, max-age=45", "/de/travel", "Found", "Accept-Language"},
      {"GET", "/", 302, "public, max-age=45", "/de/", nullptr, "Accept-Language"},
      {"GET", "/travel?a=1&b=2", 302, "public, max-age=45", "/de/travel?a=1&b=2", nullptr, "Accept-Language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto res = Request(port_, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    bool has_cache = false;
    const std::string cache = res.Header("Cache-Control", &has_cache);
    if (c.cache) {
      EXPECT_EQ(cache, c.cache);
    } else {
      EXPECT_FALSE(has_cache) << cache;
    }
    if (c.location) {
      EXPECT_EQ(res.Header("Location"), c.location);
    }
    if (c.body_has) {
      EXPECT_NE(res.body.find(c.body_has), std::string::npos) << res.body.substr(0, 200);
    }
    if (c.status == 500) {
      EXPECT_EQ(res.body, "");
    }
    bool has_vary = false;
    const std::string vary = res.Header("Vary", &has_vary);
    if (c.vary) {
      EXPECT_EQ(vary, c.vary);
    } else {
      EXPECT_FALSE(has_vary) << vary;
    }
  }
  const auto listing = Request(port_, "POST", "/de/");
  for (const char* entry : {"css/", "favicon.png", "fonts/", "js/", "robots.txt"}) {
    EXPECT_NE(listing.body.find(std::string(">") + entry + "</a>"), std::string::npos) << entry;
  }
  const auto en = Request(port_, "GET", "/travel", {"Accept-Language: fr-CH, fr;q=0.9, en;q=0.8"});
  EXPECT_EQ(en.Header("Location"), "/en/travel");
}

TEST_F(SiteWithContent, StylesheetServedTwiceWithTheirCacheAges) {
  const auto plain = Request(port_, "GET", "/css/output.css");
  const auto prefixed = Request(port_, "GET", "/de/css/output.css");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(prefixed.status, 200);
  EXPECT_EQ(plain.body, prefixed.body);
  EXPECT_GT(plain.body.size(), 1000u);
  EXPECT_EQ(plain.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(prefixed.Header("Cache-Control"), "public, max-age=45");
}

// With Accept-Encoding the files and pages come compressed, decoding to the bytes a client
// without it gets; HEAD tells what GET would send; a Range is counted in the plain bytes.
TEST_F(SiteWithContent, CompressedAnswersDecodeToThePlainOnes) {
  const struct {
    const char* method;
    const char* target;
    const char* accept;  // "": no Accept-Encoding
    const char* extra;   // another request header, or ""
    int status;
    const char* coding;  // "": not compressed
    const char* vary;
  } cases[] = {
      {"GET", "/css/output.css", "", "", 200, "", "Accept-Encoding"},
      {"GET", "/css/output.css", "gzip, deflate, br", "", 200, "br", "Accept-Encoding"},
      {"GET", "/js/htmx.min.js", "gzip", "", 200, "gzip", "Accept-Encoding"},
      {"GET", "/de/js/htmx.min.js", "br;q=0.1, gzip;q=0.2", "", 200, "gzip", "Accept-Encoding"},
      {"GET", "/js/htmx.min.js", "identity;q=0, zstd", "", 200, "", "Accept-Encoding"},
      {"HEAD", "/css/output.css", "br", "", 200, "br", "Accept-Encoding"},
      {"GET", "/css/output.css", "br, gzip", "Range: bytes=0-99", 206, "", "Accept-Encoding"},
      {"GET", "/favicon.png", "gzip, br", "", 200, "", nullptr},
      {"GET", "/fonts/Outfit-Latin-Variable.woff2", "gzip, br", "", 200, "", nullptr},
      {"GET", "/de/", "", "", 200, "", "HX-Request, Accept-Encoding"},
      {"GET", "/de/", "gzip, deflate, br", "", 200, "br", "HX-Request, Accept-Encoding"},
      {"GET", "/en/reisen", "gzip", "", 200, "gzip", "HX-Request, Accept-Encoding"},
      {"HEAD", "/de/", "gzip", "", 200, "gzip", "HX-Request, Accept-Encoding"},
      {"GET", "/de/", "*;q=0", "", 200, "", "HX-Request, Accept-Encoding"},
      {"GET", "/travel", "gzip, br", "", 302, "", "Accept-Language"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " [" + c.accept + "] " + c.extra);
    std::vector<std::string> headers;
    if (*c.accept) headers.push_back(std::string("Accept-Encoding: ") + c.accept);
    if (*c.extra) headers.push_back(c.extra);
    const auto res = Request(port_, c.method, c.target, headers);
    std::vector<std::string> plain_headers;
    if (*c.extra) plain_headers.push_back(c.extra);
    const auto plain = Request(port_, "GET", c.target, plain_headers);
    EXPECT_EQ(res.status, c.status);
    bool has_coding = false;
    EXPECT_EQ(res.Header("Content-Encoding", &has_coding), c.coding);
    EXPECT_EQ(has_coding, *c.coding != '\0');
    bool has_vary = false;
    EXPECT_EQ(res.Header("Vary", &has_vary), c.vary ? c.vary : "");
    EXPECT_EQ(has_vary, c.vary != nullptr);
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(res.Header("Content-Type"), plain.Header("Content-Type"));
    EXPECT_EQ(res.Header("Cache-Control"), plain.Header("Cache-Control"));
    if (std::string(c.method) == "HEAD") {
      const auto get = Request(port_, "GET", c.target, headers);
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.Header("Content-Length"), get.Header("Content-Length"));
      EXPECT_EQ(res.Header("Transfer-Encoding"), get.Header("Transfer-Encoding"));
      EXPECT_EQ(get.Header("Content-Encoding"), c.coding);
      continue;
    }
    if (res.HasHeader("Content-Length")) {
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
    }
    if (*c.coding == '\0') {
      EXPECT_EQ(res.body, plain.body);
      continue;
    }
    EXPECT_LT(res.body.size(), plain.body.size() / 2);
    auto [decoded, err] = platform::compress::Decode(c.coding, res.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded, plain.body);
  }
}

TEST_F(SiteWithContent, RequestLogSeesTheRewrittenPathWhileLinksUseTheReceivedOne) {
  const auto res = Request(port_, "GET", "/en/reisen");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("href=\"/de/reisen\" hreflang=\"de\""), std::string::npos);
  EXPECT_NE(res.body.find("href=\"/en/reisen\" hreflang=\"en\""), std::string::npos);
  EXPECT_NE(res.body.find("<a class=\"text-white text-2xl\" href=\"/en\">"), std::string::npos);
  ASSERT_TRUE(site_->WaitForStderr("request method=GET path=/reisen duration="));
  EXPECT_TRUE(LinesWith(site_->Stderr(), "request method=GET path=/en/reisen ").empty());
  EXPECT_NE(site_->Stdout().find("layout:  true\n"), std::string::npos);
}

TEST_F(SiteWithContent, StartupLinesComeInOrder) {
  const std::string log = site_->Stderr();
  EXPECT_TRUE(LinesWith(log, "could not connect webdavClient").empty()) << log;
  EXPECT_LT(log.find("path=/robots.txt"), log.find("INFO file info"));
  EXPECT_LT(log.find("INFO file info"), log.find("INFO Server started"));
}

TEST(SiteWithoutPassword, ProbeFailsOnceAndOnlyPagesFail) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  WriteSampleTree(dav, Pictures::kStandIns);
  for (const std::string& pw : {std::string("wrong-password"), std::string(testsupport::kUnset)}) {
    SCOPED_TRACE(pw);
    const int port = testsupport::FreePort();
    Process site(kSite, SiteEnv(port, dav, pw));
    ASSERT_TRUE(WaitServing(site, port)) << site.Stderr();
    const std::string log = site.Stderr();
    EXPECT_EQ(LinesWith(log, "ERROR could not connect webdavClient err=").size(), 1u) << log;
    EXPECT_LT(log.find("could not connect webdavClient"), log.find("could not read dir"));
    EXPECT_LT(log.find("could not read dir"), log.find("INFO file info"));
    EXPECT_LT(log.find("INFO file info"), log.find("Server started"));
    EXPECT_EQ(Request(port, "GET", "/css/output.css").status, 200);
    EXPECT_EQ(Request(port, "GET", "/travel").status, 302);
    EXPECT_EQ(Request(port, "GET", "/de/").status, 500);
    EXPECT_EQ(Request(port, "GET", "/de/reisen").status, 500);
  }
}

TEST(SiteContentServerDown, PagesFailThenRecoverWithoutRestart) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"digest", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  WriteSampleTree(dav, Pictures::kStandIns);
  const int port = testsupport::FreePort();
  Process site(kSite, SiteEnv(port, dav, kPassword));
  ASSERT_TRUE(WaitServing(site, port)) << site.Stderr();
  EXPECT_EQ(Request(port, "GET", "/de/").status, 200);

  ASSERT_TRUE(dav.Stop());
  EXPECT_EQ(Request(port, "GET", "/de/").status, 500);
  EXPECT_EQ(Request(port, "GET", "/en/reisen").status, 500);
  EXPECT_EQ(Request(port, "GET", "/css/output.css").status, 200);
  EXPECT_EQ(Request(port, "GET", "/travel").status, 302);

  ASSERT_TRUE(dav.Start()) << dav.Failure();
  EXPECT_EQ(Request(port, "GET", "/de/").status, 200);
  EXPECT_EQ(Request(port, "GET", "/en/reisen").status, 200);
}

std::string Slice(const std::vector<std::string>& log, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < log.size(); ++i) out += log[i] + "\n";
  return out;
}

// Sixteen folders at once give the home page of one after another, over HTTP/2 on one
// connection (two if the server ends the first) and over HTTP/1.1 on at most sixteen.
TEST(SiteConcurrentFolders, SameHomePageOverHttp2AndHttp1) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    webdavtest::ApacheOptions opts{"basic", kPassword, 0};
    opts.http2 = http2;
    // Apache may write an HTTP/2 stream's line only as its connection ends, so the last of a
    // page can wait for the idle connection's end: that comes soon here, and the waits for the
    // log see it.
    if (http2) opts.keepalive_timeout = 2;
    webdavtest::Apache dav(opts);
    ASSERT_TRUE(dav.Started()) << dav.Failure();
    WriteSampleTree(dav, Pictures::kStandIns);
    constexpr int kMore = 20;
    for (int i = 0; i < kMore; ++i) {
      const std::string uid = "seite-" + std::to_string(i);
      dav.WriteFile(uid + "/index.md", "# Seite " + std::to_string(i) + "\n");
      dav.WriteFile(uid + "/cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
    }
    // The root listing, then per entry one listing and, where there is a content file, one read:
    // all but "kaputt" and the plain file have one.
    constexpr std::size_t kPerHome = 1 + 5 + 3 + 2 * kMore;

    const int port1 = testsupport::FreePort();
    Process one(kSite, SiteEnv(port1, dav, kPassword));
    ASSERT_TRUE(WaitServing(one, port1)) << one.Stderr();
    const int port16 = testsupport::FreePort();
    Process sixteen(kSite, SiteEnv(port16, dav, kPassword, "16"));
    ASSERT_TRUE(WaitServing(sixteen, port16)) << sixteen.Stderr();
    // Each site's probe, challenged once, and its root listing. A line is written just after its
    // answer, so every count is awaited before the next request, lest a late line of one page
    // be counted for the next; a page's as distinct requests, as one sent once more on a new
    // connection (the server ended the idle one as it went out) has two lines.
    ASSERT_TRUE(dav.WaitForLog(6)) << Slice(dav.AccessLog(), 0);
    std::size_t lines = dav.AccessLog().size();

    for (const char* target : {"/de", "/en"}) {
      SCOPED_TRACE(target);
      const auto want = Request(port1, "GET", target);
      ASSERT_EQ(want.status, 200);
      EXPECT_EQ(TileTitles(want.body).size(), 2u + kMore);
      ASSERT_TRUE(dav.WaitForDistinct(lines, kPerHome)) << Slice(dav.AccessLog(), lines);
      const auto sequential = dav.DistinctRequests(lines);
      ASSERT_EQ(sequential.size(), kPerHome);
      lines = dav.AccessLog().size();

      const auto got = Request(port16, "GET", target);
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, want.body);
      ASSERT_TRUE(dav.WaitForDistinct(lines, kPerHome)) << Slice(dav.AccessLog(), lines);
      const auto log = dav.AccessLog();
      EXPECT_EQ(dav.DistinctRequests(lines), sequential) << Slice(log, lines);
      EXPECT_EQ(dav.Protocols(lines), (std::vector<std::string>{http2 ? "HTTP/2.0" : "HTTP/1.1"}));
      // The server may end a connection at any moment (a busy one does): the client then sends
      // what was lost on it once more, on a new connection.
      const std::size_t resent = log.size() - lines - kPerHome;
      EXPECT_LE(resent, 2u) << Slice(log, lines);
      if (http2) {
        EXPECT_LE(dav.CountConnections(lines), 2) << Slice(log, lines);
      } else {
        // At most the sixteen allowed, and maybe just one: a connection whose answer came back
        // before the next request was handed out is free again, so on two cores a quick server
        // may get every request of a page on one connection.
        EXPECT_LE(dav.CountConnections(lines), 16 + static_cast<int>(resent));
      }
      lines = log.size();
    }
    EXPECT_TRUE(LinesWith(sixteen.Stderr(), "invalid setting").empty()) << sixteen.Stderr();
  }
}

TEST(SiteConcurrentFolders, InvalidSettingIsLoggedAndOneIsUsed) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  WriteSampleTree(dav, Pictures::kStandIns);
  const int port = testsupport::FreePort();
  Process site(kSite, SiteEnv(port, dav, kPassword, "257"));
  ASSERT_TRUE(WaitServing(site, port)) << site.Stderr();
  const auto lines = LinesWith(site.Stderr(), "ERROR invalid setting");
  ASSERT_EQ(lines.size(), 1u) << site.Stderr();
  EXPECT_NE(lines[0].find("CONTENT_CONCURRENCY"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("value=257"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("default=1"), std::string::npos) << lines[0];
  EXPECT_EQ(TileTitles(Request(port, "GET", "/de").body).size(), 2u);
}

}  // namespace
