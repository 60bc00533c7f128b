// The content cache (CONTENT_MAX_AGE): the real binary against a real Apache WebDAV server over
// TLS, its access log telling what reached the content server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/compress/compress.hpp"
#include "tests/support/client.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::WaitServing;

const std::string kBinary = std::string(SITE_BINARY_DIR) + "/quillmere-ch";
const std::string kPassword = "cache-pw-41d2";
const std::string kPNG("\x89PNG\r\n\x1a\n", 8);

void WritePage(const webdavtest::Apache& dav, const std::string& uid, const std::string& title) {
  dav.WriteFile(uid + "/index.md", "# " + title + "\n\nText.\n");
  dav.WriteFile(uid + "/cover.png", kPNG);
}

std::map<std::string, std::string> CacheEnv(int port, const webdavtest::Apache& dav, int max_age,
                                            std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> env = {{"PORT", std::to_string(port)},
                                            {"CONTENT_ORIGIN", dav.Origin()},
                                            {"CONTENT_CA_FILE", dav.CAFile()},
                                            {"TEST_PW", kPassword},
                                            {"CONTENT_MAX_AGE", std::to_string(max_age)}};
  env.merge(more);
  return env;
}

// The requests of the access log from line `from` on that name `path`.
int Count(const webdavtest::Apache& dav, std::size_t from, const std::string& method_and_path) {
  const auto log = dav.AccessLog();
  int n = 0;
  for (std::size_t i = from; i < log.size(); ++i) n += log[i].rfind(method_and_path + " ", 0) == 0 ? 1 : 0;
  return n;
}

// Waits until the access log from line `from` on holds a line for every request that the site
// started after it has ended, as its ops listener at `ops` counts them, and one for the first
// request's challenge (answered within that request), and no more: Apache writes a line just
// after its answer, so a count taken as it stands may miss one. False after 20 s.
bool WaitLogged(const webdavtest::Apache& dav, int ops, std::size_t from) {
  const auto until = steady_clock::now() + seconds(20);
  for (;;) {
    const auto e = testsupport::ParseExposition(Request(ops, "GET", "/metrics").body);
    const double ended = e.Value("quillmere_content_requests_total", {{"outcome", "ok"}}) +
                         e.Value("quillmere_content_requests_total", {{"outcome", "http_error"}});
    const auto log = dav.AccessLog();
    double logged = 0;
    for (std::size_t i = from; i < log.size(); ++i) logged += log[i].find(" 401 ") == std::string::npos ? 1 : 0;
    // More lines than ended requests: one was answered, and its client has not yet taken it.
    if (logged == ended) return true;
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

const std::string kDav = "/remote.php/dav/files/test/website";
// The Markdown mode answers a page that does not exist with its 404 page.
constexpr int kMissing = 404;

// The markdown mode shows a page's own title and text, so an edit of a content page shows.
class ContentCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    dav_ = std::make_unique<webdavtest::Apache>(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    WritePage(*dav_, "alpha", "Alpha");
    WritePage(*dav_, "beta", "Beta");
    WritePage(*dav_, "gamma", "Gamma");
  }

  void StartSite(int max_age, std::map<std::string, std::string> more = {}) {
    port_ = testsupport::FreePort();
    more.emplace("PAGE_CONTENT", "markdown");
    site_ = std::make_unique<Process>(kBinary, CacheEnv(port_, *dav_, max_age, std::move(more)));
    ASSERT_TRUE(WaitServing(*site_, port_)) << site_->Stderr();
  }

  std::string Home() { return Request(port_, "GET", "/de/").body; }

  std::unique_ptr<webdavtest::Apache> dav_;
  std::unique_ptr<Process> site_;
  int port_ = 0;
};

// Each change is applied right after a refresh of the home page's content, so the cache has
// just confirmed the old state: the next answers still show it, and the change shows within
// N s and one refresh.
TEST_F(ContentCache, EditsShowWithinTheBound) {
  constexpr int kMaxAge = 3;
  StartSite(kMaxAge, {{"CONTENT_CONCURRENCY", "4"}});
  const auto put = [&](const std::string& relative, const std::string& content) {
    // The server may run as another user than the test that wrote the files.
    namespace fs = std::filesystem;
    const fs::path target = fs::path(dav_->Root()) / relative;
    fs::permissions(target.parent_path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                    fs::perm_options::add);
    const std::string file = std::filesystem::temp_directory_path() / ("cache-put-" + std::to_string(::getpid()));
    { std::ofstream(file) << content; }
    int status = 0;
    testsupport::RunCommand("curl -sf -o /dev/null --cacert " + testsupport::ShellQuote(dav_->CAFile()) + " -u test:" +
                                kPassword + " -T " + file + " " +
                                testsupport::ShellQuote(dav_->BaseURL() + "/" + relative),
                            status);
    std::filesystem::remove(file);
    return status == 0;
  };
  std::string before;  // the answer just before the change
  const struct {
    const char* name;
    std::function<void()> change;
    std::string target;
    std::function<bool(const std::string& body)> shown;
  } cases[] = {
      {"edit in place", [&] { dav_->WriteFile("alpha/index.md", "# Alpha zwei\n\nText.\n"); }, "/de/alpha",
       [](const std::string& b) { return b.find("Alpha zwei") != std::string::npos; }},
      {"replace by PUT", [&] { ASSERT_TRUE(put("beta/index.md", "# Beta neu\n\nAnders.\n")); }, "/de/",
       [](const std::string& b) { return b.find("Beta neu") != std::string::npos; }},
      {"new folder", [&] { WritePage(*dav_, "delta", "Delta"); }, "/de/",
       [](const std::string& b) { return b.find(">Delta<") != std::string::npos; }},
      {"deleted folder", [&] { std::filesystem::remove_all(dav_->Root() + "/gamma"); }, "/de/",
       [](const std::string& b) { return b.find(">Gamma<") == std::string::npos && b.find(">Alpha") != std::string::npos; }},
      {"changed cover", [&] {
         std::filesystem::remove(dav_->Root() + "/alpha/cover.png");
         dav_->WriteFile("alpha/titelbild.png", kPNG);
       }, "/de/",
       [&](const std::string& b) { return b.find(">Alpha") != std::string::npos && b != before; }},
      // Answers of this size go out from the loops' memory file: an edit to bytes of the same
      // length must not be answered from what that file holds of the old ones.
      {"long page", [&] { dav_->WriteFile("alpha/index.md", "# Alpha\n\n" + std::string(20000, 'x') + "\n"); },
       "/de/alpha", [](const std::string& b) { return b.find(std::string(20000, 'x')) != std::string::npos; }},
      {"long page, same length", [&] { dav_->WriteFile("alpha/index.md", "# Alpha\n\n" + std::string(20000, 'y') + "\n"); },
       "/de/alpha", [](const std::string& b) {
         return b.find(std::string(20000, 'y')) != std::string::npos && b.find("xxxx") == std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Request(port_, "GET", c.target).status, 200);
    // Wait for a refresh of the root listing, asked for by a request past N.
    std::size_t lines = dav_->AccessLog().size();
    const auto until = steady_clock::now() + seconds(3 * kMaxAge);
    while (Count(*dav_, lines, "PROPFIND " + kDav + "/") == 0 && steady_clock::now() < until) {
      Request(port_, "GET", "/de/");
      Request(port_, "GET", c.target);
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_GT(Count(*dav_, lines, "PROPFIND " + kDav + "/"), 0) << "no refresh within " << 3 * kMaxAge << " s\n" << ::testing::PrintToString(dav_->AccessLog());
    // The page's other parts were read a moment after the root listing: their refreshes follow.
    for (int i = 0; i < 5; ++i) {
      Request(port_, "GET", "/de/");
      Request(port_, "GET", c.target);
      std::this_thread::sleep_for(milliseconds(100));
    }
    std::this_thread::sleep_for(milliseconds(200));
    before = Request(port_, "GET", c.target).body;
    const auto changed = steady_clock::now();
    c.change();
    EXPECT_FALSE(c.shown(Request(port_, "GET", c.target).body)) << "shown before a refresh could have seen it";
    // That it shows; how soon past the age it does is the store's own test, on a clock moved by
    // hand: a loaded machine answers and refreshes late. The bound only ends a failed run.
    std::string body;
    while (!c.shown(body = Request(port_, "GET", c.target).body) && steady_clock::now() < changed + seconds(kMaxAge + 30)) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(c.shown(body)) << body;
  }
  EXPECT_EQ(Request(port_, "GET", "/de/gamma").status, kMissing) << "a deleted folder is gone";
  EXPECT_TRUE(LinesWith(site_->Stderr(), "invalid setting").empty()) << site_->Stderr();
}

// With everything kept, made-up page addresses are answered from the kept listing, and the
// first requests for a page nobody asked for yet share one listing and one read.
TEST_F(ContentCache, CoalescesAndAnswersMadeUpAddressesFromTheListing) {
  // Nothing is refreshed within the age, so the site's own count of its requests tells when the
  // log has them all.
  int ops = testsupport::FreePort();
  StartSite(600, {{"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  ASSERT_EQ(Request(port_, "GET", "/de/").status, 200);
  ASSERT_TRUE(WaitLogged(*dav_, ops, 0)) << ::testing::PrintToString(dav_->AccessLog());
  std::size_t lines = dav_->AccessLog().size();
  for (int i = 0; i < 1000; ++i) {
    const auto res = Request(port_, "GET", "/de/erfunden-" + std::to_string(i));
    ASSERT_EQ(res.status, kMissing) << i;
  }
  ASSERT_TRUE(WaitLogged(*dav_, ops, 0)) << ::testing::PrintToString(dav_->AccessLog());
  EXPECT_EQ(dav_->AccessLog().size(), lines) << "made-up addresses reached the content server";

  WritePage(*dav_, "neu", "Neu");  // not in the kept listing: needs its own site
  site_.reset();
  const std::size_t restarted = dav_->AccessLog().size();
  ops = testsupport::FreePort();
  StartSite(600, {{"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  ASSERT_TRUE(dav_->WaitForLog(restarted + 1));
  ASSERT_TRUE(WaitLogged(*dav_, ops, restarted)) << ::testing::PrintToString(dav_->AccessLog());
  lines = dav_->AccessLog().size();
  constexpr int kAtOnce = 200;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::atomic<int> ready{0};
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kAtOnce) std::this_thread::yield();
      ok += Request(port_, "GET", "/de/neu").status == 200 ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kAtOnce);
  ASSERT_TRUE(WaitLogged(*dav_, ops, restarted)) << ::testing::PrintToString(dav_->AccessLog());
  EXPECT_EQ(Count(*dav_, lines, "PROPFIND " + kDav + "/neu/"), 1);
  EXPECT_EQ(Count(*dav_, lines, "GET " + kDav + "/neu/index.md"), 1);
  EXPECT_EQ(dav_->AccessLog().size(), lines + 2);
}

// Pages seen before the outage are answered as they were; gamma, listed but never read, fails
// as it would without the cache.
TEST_F(ContentCache, ServesThroughAnOutage) {
  constexpr int kMaxAge = 1;
  const int ops = testsupport::FreePort();
  StartSite(kMaxAge, {{"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  const std::string alpha = Request(port_, "GET", "/de/alpha").body;
  const std::string beta = Request(port_, "GET", "/de/beta", {"HX-Request: true"}).body;
  ASSERT_NE(alpha.find("Alpha"), std::string::npos) << alpha;
  ASSERT_TRUE(dav_->Stop());
  const auto until = steady_clock::now() + seconds(4 * kMaxAge);
  int answers = 0;
  while (steady_clock::now() < until) {
    const auto a = Request(port_, "GET", "/de/alpha");
    const auto b = Request(port_, "GET", "/de/beta", {"HX-Request: true"});
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(a.body, alpha);
    EXPECT_EQ(b.body, beta);
    answers += 2;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GT(answers, 4 * kMaxAge);
  EXPECT_EQ(Request(port_, "GET", "/de/gamma").status, 500) << "a page nobody had seen before";
  // The cache answers the home page's listing: ready, while the content server is down.
  EXPECT_EQ(Request(ops, "GET", "/readyz").status, 200);
  const std::string metrics = Request(ops, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("\nquillmere_content_cache_stale_total "), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("\nquillmere_content_cache_stale_total 0\n"), std::string::npos) << metrics;
  const auto warned = LinesWith(site_->Stderr(), "WARN content server failing");
  EXPECT_GE(warned.size(), 1u) << site_->Stderr();
  EXPECT_LE(warned.size(), 2u) << site_->Stderr();

  dav_->WriteFile("alpha/index.md", "# Alpha danach\n\nText.\n");
  ASSERT_TRUE(dav_->Start()) << dav_->Failure();
  const auto back = steady_clock::now();
  // That the change shows once the server is back; how soon is the store's own test, on a clock
  // moved by hand. The bound only ends a failed run.
  std::string body;
  while ((body = Request(port_, "GET", "/de/alpha").body).find("Alpha danach") == std::string::npos &&
         steady_clock::now() < back + seconds(kMaxAge + 30)) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(body.find("Alpha danach"), std::string::npos) << body;
  EXPECT_TRUE(site_->WaitForStderr("INFO content server answers again")) << site_->Stderr();
  EXPECT_EQ(LinesWith(site_->Stderr(), "content server answers again").size(), 1u);
}

TEST_F(ContentCache, PagesCarryAStrongTagAndAnswer304) {
  StartSite(600);
  const struct {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
  } cases[] = {
      {"home", "/de/", {}},
      {"home partial", "/de/", {"HX-Request: true"}},
      {"home brotli", "/de/", {"Accept-Encoding: br"}},
      {"content page", "/en/alpha", {"Accept-Encoding: gzip"}},
  };
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = Request(port_, "GET", c.target, c.headers);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.Header("ETag");
    ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
    EXPECT_TRUE(tags.insert(tag).second) << "each variant has a tag of its own";
    const auto kept = Request(port_, "GET", c.target, c.headers);
    EXPECT_EQ(kept.body, first.body);
    EXPECT_EQ(kept.Header("ETag"), tag);
    EXPECT_EQ(kept.Header("Content-Encoding"), first.Header("Content-Encoding"));

    auto conditional = c.headers;
    conditional.push_back("If-None-Match: \"other\", " + tag);
    const auto not_modified = Request(port_, "GET", c.target, conditional);
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_EQ(not_modified.body, "");
    EXPECT_EQ(not_modified.Header("ETag"), tag);
    EXPECT_EQ(not_modified.Header("Vary"), "HX-Request, Accept-Encoding");
    EXPECT_EQ(not_modified.Header("Cache-Control"), "public, max-age=45");
  }
  // An answer to a query is neither kept nor tagged.
  const auto query = Request(port_, "GET", "/de/?x=1");
  EXPECT_EQ(query.status, 200);
  EXPECT_FALSE(query.HasHeader("ETag"));
}

// A changed content file gives the page another tag, in a site started anew as in the same one.
TEST_F(ContentCache, TagsFollowTheContent) {
  StartSite(600);
  const std::string tag = Request(port_, "GET", "/de/alpha").Header("ETag");
  ASSERT_FALSE(tag.empty());
  dav_->WriteFile("alpha/index.md", "# Alpha anders\n");
  site_.reset();
  StartSite(600);
  const auto changed = Request(port_, "GET", "/de/alpha");
  EXPECT_NE(changed.body.find("Alpha anders"), std::string::npos);
  EXPECT_NE(changed.Header("ETag"), tag);
}

// A page's tag and bytes are the content's alone: a site whose start-up listing failed (the
// content server down while it started) and one started normally, at another moment, give every
// variant the same tag and bytes and answer 304 to each other's tags, whether the home page
// read its folders one after another or together.
TEST_F(ContentCache, SameContentSameTagInEverySite) {
  const struct {
    const char* target;
    std::vector<std::string> headers;
  } variants[] = {
      {"/de/alpha", {}},
      {"/en/beta", {"Accept-Encoding: gzip"}},
      {"/de/gamma", {"HX-Request: true", "Accept-Encoding: br"}},
      {"/de/", {}},
      {"/en/", {"Accept-Encoding: br"}},
      {"/de/feed.xml", {}},
      {"/sitemap.xml", {}},
  };
  for (const char* concurrency : {"1", "8"}) {
    SCOPED_TRACE(std::string("CONTENT_CONCURRENCY=") + concurrency);
    StartSite(600, {{"CONTENT_CONCURRENCY", concurrency}});
    const int normal = port_;
    auto first = std::move(site_);
    ASSERT_TRUE(dav_->Stop());
    StartSite(600, {{"CONTENT_CONCURRENCY", concurrency}});
    ASSERT_TRUE(site_->WaitForStderr("could not read dir")) << site_->Stderr();
    ASSERT_TRUE(dav_->Start()) << dav_->Failure();
    const int failed_at_start = port_;
    // Its content pages asked before its home page: the content folder's listing is not kept
    // yet when they are made.
    for (const auto& v : variants) {
      ASSERT_EQ(Request(failed_at_start, "GET", v.target, v.headers).status, 200) << v.target;
    }
    for (const auto& v : variants) {
      SCOPED_TRACE(v.target);
      const auto a = Request(normal, "GET", v.target, v.headers);
      const auto b = Request(failed_at_start, "GET", v.target, v.headers);
      ASSERT_EQ(a.status, 200);
      ASSERT_EQ(b.status, 200);
      EXPECT_EQ(b.body, a.body);
      const std::string tag = a.Header("ETag");
      EXPECT_EQ(b.Header("ETag"), tag);
      ASSERT_FALSE(tag.empty()) << "the feeds and the sitemap are kept and tagged like the pages";
      auto conditional = v.headers;
      conditional.push_back("If-None-Match: " + tag);
      EXPECT_EQ(Request(failed_at_start, "GET", v.target, conditional).status, 304);
      conditional.back() = "If-None-Match: " + b.Header("ETag");
      EXPECT_EQ(Request(normal, "GET", v.target, conditional).status, 304);
    }
    first.reset();
    site_.reset();
  }
}

// Purge addresses come from EDGE_PURGE alone: a PURGE sent to the site itself changes nothing
// it kept. Only this test talks to the site and its content server, so their counts are exact.
TEST_F(ContentCache, APurgeSentToTheSiteChangesNothing) {
  const int ops = testsupport::FreePort();
  StartSite(600, {{"EDGE_PURGE", "http://127.0.0.1:" + std::to_string(testsupport::FreePort())},
                  {"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  const auto answer_hits = [&] {
    const std::string metrics = Request(ops, "GET", "/metrics").body;
    const std::string name = "\nquillmere_content_cache_answer_hits_total ";
    const std::size_t at = metrics.find(name);
    return at == std::string::npos ? -1 : std::stol(metrics.substr(at + name.size()));
  };
  const auto page = Request(port_, "GET", "/de/alpha");
  ASSERT_EQ(page.status, 200);
  // The root listing, and each of the three folders' listing and content file, read once
  // (besides the client's connection probe).
  const auto reads = [&] {
    const auto log = dav_->AccessLog();
    return std::count_if(log.begin(), log.end(), [](const std::string& l) {
      return l.rfind("PROPFIND ", 0) == 0 || l.rfind("GET ", 0) == 0;
    });
  };
  const auto until = steady_clock::now() + seconds(20);
  while (reads() < 7 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(reads(), 7) << ::testing::PrintToString(dav_->AccessLog());
  const std::size_t lines = dav_->AccessLog().size();
  const long hits = answer_hits();
  for (const char* target : {"/de/alpha", "/de/", "/sitemap.xml", "/alpha"}) {
    SCOPED_TRACE(target);
    ASSERT_GT(Request(port_, "PURGE", target).status, 0) << "answered like any request";
  }
  const auto again = Request(port_, "GET", "/de/alpha");
  EXPECT_EQ(again.body, page.body);
  EXPECT_EQ(again.Header("ETag"), page.Header("ETag"));
  EXPECT_EQ(answer_hits(), hits + 1) << "answered from what was kept";
  EXPECT_EQ(dav_->AccessLog().size(), lines) << ::testing::PrintToString(dav_->AccessLog());
}

// The sitemap and the feeds are kept like the pages: after their first answer nothing reaches
// the content server, and a request with their tag gets 304.
TEST_F(ContentCache, TheSitemapAndTheFeedsAreKept) {
  const int ops = testsupport::FreePort();
  StartSite(600, {{"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  for (const char* target : {"/sitemap.xml", "/de/feed.xml", "/en/feed.xml"}) {
    SCOPED_TRACE(target);
    const auto first = Request(port_, "GET", target);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string tag = first.Header("ETag");
    ASSERT_FALSE(tag.empty());
    // The answer came after its reads, and nothing else reads: every request of this site
    // has ended, and is awaited in the log.
    ASSERT_TRUE(WaitLogged(*dav_, ops, 0)) << ::testing::PrintToString(dav_->AccessLog());
    const std::size_t lines = dav_->AccessLog().size();
    for (int i = 0; i < 20; ++i) {
      const auto again = Request(port_, "GET", target);
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.body, first.body);
      EXPECT_EQ(again.Header("ETag"), tag);
    }
    EXPECT_EQ(Request(port_, "GET", target, {"If-None-Match: " + tag}).status, 304);
    EXPECT_EQ(dav_->AccessLog().size(), lines) << "a kept answer reached the content server";
  }
}

// With the cache the sitemap and the feeds are kept in each coding the client accepts, each
// with a tag of its own, as the pages are; without it they go out plain, as before.
TEST_F(ContentCache, TheSitemapAndTheFeedsAreKeptInEachCoding) {
  const char* targets[] = {"/sitemap.xml", "/de/feed.xml", "/en/feed.xml"};
  // Dated pages in both languages, so that each document is long enough to be compressed.
  for (int i = 1; i <= 6; ++i) {
    const std::string uid = "walk-" + std::to_string(i);
    for (const char* lang : {"", ".en"}) {
      dav_->WriteFile(uid + "/index" + lang + ".md", "---\ndate: 2026-10-0" + std::to_string(i) +
                                                         "\ndescription: A walk by the lake, part " + std::to_string(i) +
                                                         "\n---\n# Walk " + std::to_string(i) + "\n\nText.\n");
    }
    dav_->WriteFile(uid + "/cover.png", kPNG);
  }
  StartSite(0);
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto plain = Request(port_, "GET", target, {"Accept-Encoding: br, gzip"});
    ASSERT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_FALSE(plain.HasHeader("Vary"));
  }
  site_.reset();
  StartSite(600);
  const struct {
    const char* accept;
    const char* coding;  // empty: plain
  } codings[] = {{"", ""}, {"gzip", "gzip"}, {"br", "br"}, {"br, gzip", "br"}, {"gzip;q=1, br;q=0.5", "gzip"}};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const std::string xml = Request(port_, "GET", target).body;
    ASSERT_GE(xml.size(), 1024u) << "long enough to be compressed: " << xml;
    std::set<std::string> tags;
    for (const auto& c : codings) {
      SCOPED_TRACE(c.accept);
      std::vector<std::string> headers;
      if (*c.accept) headers.push_back(std::string("Accept-Encoding: ") + c.accept);
      const auto first = Request(port_, "GET", target, headers);
      const auto again = Request(port_, "GET", target, headers);
      ASSERT_EQ(first.status, 200);
      EXPECT_EQ(first.Header("Vary"), "Accept-Encoding");
      const char* coding = c.coding;
      EXPECT_EQ(first.Header("Content-Encoding"), coding);
      const auto [decoded, err] = *coding ? platform::compress::Decode(coding, first.body)
                                            : std::pair<std::string, platform::Error>(first.body, {});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(decoded, xml);
      EXPECT_EQ(again.body, first.body) << "the kept bytes";
      const std::string tag = first.Header("ETag");
      ASSERT_FALSE(tag.empty());
      EXPECT_FALSE(tag.starts_with("W/"));
      EXPECT_EQ(again.Header("ETag"), tag);
      tags.insert(tag);
      headers.push_back("If-None-Match: " + tag);
      const auto cached = Request(port_, "GET", target, headers);
      EXPECT_EQ(cached.status, 304);
      EXPECT_EQ(cached.Header("Vary"), "Accept-Encoding");
    }
    EXPECT_EQ(tags.size(), 3u) << "one tag per coding";
  }
}

// Under load, one edit is rendered once per variant: one request renders the changed page
// while the others are answered what was kept.
TEST_F(ContentCache, OneEditUnderLoadIsRenderedOnce) {
  constexpr int kMaxAge = 1;
  const int ops = testsupport::FreePort();
  StartSite(kMaxAge, {{"OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  const auto kept = [&] {
    const std::string m = Request(ops, "GET", "/metrics").body;
    const std::string name = "\nquillmere_content_cache_answers_kept_total ";
    const std::size_t at = m.find(name);
    return at == std::string::npos ? -1 : std::stoi(m.substr(at + name.size()));
  };
  ASSERT_NE(Home().find("Alpha"), std::string::npos);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) failed += Request(port_, "GET", "/de/").status == 200 ? 0 : 1;
    });
  }
  // Waits for `n` more refresh rounds, each of which asks for the content folder's listing.
  const auto rounds = [&](int n) {
    const std::size_t from = dav_->AccessLog().size();
    const auto until = steady_clock::now() + seconds(10 * n * kMaxAge);
    while (Count(*dav_, from, "PROPFIND " + kDav + "/") < n && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    return Count(*dav_, from, "PROPFIND " + kDav + "/") >= n;
  };
  // Rounds of refreshes that find nothing changed render nothing.
  const int before = kept();
  ASSERT_TRUE(rounds(3));
  EXPECT_EQ(kept(), before) << "rendered again with nothing changed";
  dav_->WriteFile("alpha/index.md", "# Alpha neu\n\nText.\n");
  const auto changed = steady_clock::now();
  while (Home().find("Alpha neu") == std::string::npos && steady_clock::now() < changed + seconds(kMaxAge + 5)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(rounds(2));  // a second render would come by now
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_NE(Home().find("Alpha neu"), std::string::npos);
  EXPECT_EQ(kept(), before + 1) << "one render of the one variant asked for";
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
