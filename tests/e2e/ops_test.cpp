// The ops listener of both programs: health as the content server comes and goes, and figures
// that add up to a known sequence of requests, read with a strict reader of the text format.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "internal/components/images/uid.hpp"
#include "tests/support/exposition.hpp"
#include "tests/support/imagegen.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using e2etest::kImages;
using e2etest::kSite;
using testsupport::Process;
using testsupport::Request;

const std::string kPassword = "ops-pw-93d1";

struct Started {
  std::unique_ptr<Process> proc;
  int port = 0, ops = 0;
};

Started Start(const std::string& binary, const char* port_var, const webdavtest::Apache& dav,
              const std::string& max_age = testsupport::kUnset, const std::string& ops_host = "127.0.0.1") {
  Started s;
  s.port = testsupport::FreePort();
  s.ops = testsupport::FreePort();
  // Nothing converted ahead of visitors, so that every conversion is a request's.
  s.proc = std::make_unique<Process>(binary, std::map<std::string, std::string>{
                                                 {port_var, std::to_string(s.port)},
                                                 {"OPS_ADDR", ops_host + ":" + std::to_string(s.ops)},
                                                 {"CONTENT_ORIGIN", dav.Origin()},
                                                 {"CONTENT_CA_FILE", dav.CAFile()},
                                                 {"TEST_PW", kPassword},
                                                 {"IMAGES_PREPARE", "off"},
                                                 {"CONTENT_MAX_AGE", max_age}});
  return s;
}

testsupport::Exposition Scrape(int ops) {
  const auto res = Request(ops, "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto e = testsupport::ParseExposition(res.body);
  EXPECT_EQ(e.error, "") << res.body;
  return e;
}

// A scrape once `done` holds of it, or the last after 10 s: an answer sent from the server's
// kernel pages reaches the client before the meter behind it has counted it.
testsupport::Exposition ScrapeOnce(int ops, const std::function<bool(const testsupport::Exposition&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto e = Scrape(ops);
    if (done(e) || std::chrono::steady_clock::now() > until) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    dav_ = std::make_unique<webdavtest::Apache>(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    dav_->WriteFile("reisen/index.md", "# Reisen\n\nText.\n");
    dav_->WriteFile("reisen/cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
  }
  std::unique_ptr<webdavtest::Apache> dav_;
};

TEST_F(Ops, SiteMetricsCountAKnownSequenceOfRequests) {
  Started site = Start(kSite, "PORT", *dav_);
  ASSERT_TRUE(testsupport::WaitServing(*site.proc, site.ops, "/livez")) << site.proc->Stderr();
  const struct {
    const char* target;
    int times;
    const char* route;
    int code;
  } cases[] = {
      {"/css/output.css", 3, "static", 200}, {"/de/css/output.css", 1, "static", 200},
      {"/de/", 2, "home", 200},              {"/en/reisen", 1, "page", 200},
      {"/de/fehlt", 1, "page", 500},         {"/reisen", 2, "redirect", 302},
      {"/de//reisen", 1, "redirect", 307},   {"/de/a/b", 1, "other", 404},
  };
  std::map<std::string, int> per_route;
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(Request(site.port, "GET", c.target).status, c.code) << c.target;
    per_route[c.route] += c.times;
  }
  const auto e = ScrapeOnce(site.ops, [](const testsupport::Exposition& e) {
    return e.Value("quillmere_http_requests_total", {{"route", "static"}, {"code", "200"}}) == 4;
  });
  EXPECT_EQ(e.Value("quillmere_build_info", {{"version", "1.0.0"}}), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    int want = 0;
    for (const auto& d : cases) want += std::string(d.route) == c.route && d.code == c.code ? d.times : 0;
    EXPECT_EQ(e.Value("quillmere_http_requests_total", {{"route", c.route}, {"code", std::to_string(c.code)}}), want);
  }
  for (const auto& [route, n] : per_route) {
    SCOPED_TRACE(route);
    EXPECT_EQ(e.Value("quillmere_http_request_duration_seconds_count", {{"route", route}}), n);
  }
  // The requests above closed their connections; three kept-alive ones are open.
  std::vector<std::unique_ptr<testsupport::Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<testsupport::Client>(site.port));
    ASSERT_TRUE(kept.back()->Send("GET /robots.txt HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(kept.back()->Read().status, 200);
  }
  EXPECT_EQ(Scrape(site.ops).Value("quillmere_http_open_connections"), 3);
  // Every request the content server logged, and no other, is counted: the start-up probe
  // and listing, the two home pages and the two page reads (the missing page is a 404 there).
  // The first one's challenge (401) belongs to it, as the client answers it within the request.
  // Each line is awaited, as Apache writes it just after its answer.
  const double ok = e.Value("quillmere_content_requests_total", {{"outcome", "ok"}});
  const double http_error = e.Value("quillmere_content_requests_total", {{"outcome", "http_error"}});
  ASSERT_TRUE(dav_->WaitForLog(static_cast<std::size_t>(ok + http_error) + 1)) << testing::PrintToString(dav_->AccessLog());
  const auto log = dav_->AccessLog();
  const double challenges = dav_->CountStatus(401);
  EXPECT_EQ(challenges, 1) << testing::PrintToString(log);
  EXPECT_EQ(ok + http_error, static_cast<double>(log.size()) - challenges) << testing::PrintToString(log);
  EXPECT_EQ(http_error, static_cast<double>(dav_->CountStatus(404)));
  EXPECT_EQ(e.Value("quillmere_content_requests_total", {{"outcome", "transport_error"}}), 0);
  EXPECT_EQ(e.Value("quillmere_content_request_duration_seconds_count"), ok + http_error);
}

TEST_F(Ops, AListenerBeyondLoopbackOpensWithAWarning) {
  const struct {
    const std::string& binary;
    const char* port_var;
    const char* host;
    bool public_;
  } cases[] = {
      {kSite, "PORT", "127.0.0.1", false},
      {kSite, "PORT", "", true},
      {kImages, "IMAGES_PORT", "127.0.0.1", false},
      {kImages, "IMAGES_PORT", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + " OPS_ADDR=" + c.host + ":P");
    Started p = Start(c.binary, c.port_var, *dav_, testsupport::kUnset, c.host);
    ASSERT_TRUE(testsupport::WaitServing(*p.proc, p.ops, "/livez")) << p.proc->Stderr();
    const std::string addr = std::string(c.host) + ":" + std::to_string(p.ops);
    const std::string info = " INFO ops listener started addr=" + addr + "\n";
    const std::string warn =
        " WARN ops listener started beyond loopback: health and metrics are public addr=" + addr + "\n";
    // A thread of the test reads the program's pipe: wait for the line, not for what came so far.
    EXPECT_TRUE(p.proc->WaitForStderr(c.public_ ? warn : info)) << p.proc->Stderr();
    const std::string log = p.proc->Stderr();
    EXPECT_EQ(log.find("ops listener started"), log.rfind("ops listener started")) << log;
  }
}

TEST_F(Ops, ImageServiceMetricsCountItsAnswersAndConversions) {
  dav_->WriteFile("reisen/foto.jpg", testsupport::MakePhotoJPEG(800, 600));
  Started images = Start(kImages, "IMAGES_PORT", *dav_);
  ASSERT_TRUE(testsupport::WaitServing(*images.proc, images.ops, "/livez")) << images.proc->Stderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(images.port, "GET", "/320/200").status, 200);
  EXPECT_EQ(Request(images.port, "GET", "/0/200").status, 400);
  const std::string photo = "/" + images::UIDFromPath("/reisen/foto.jpg").first;
  // One conversion, then the same variant from the cache.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Request(images.port, "GET", photo, {"Accept: image/webp"}).status, 200);
  const auto e = ScrapeOnce(images.ops, [](const testsupport::Exposition& e) {
    return e.Value("quillmere_http_requests_total", {{"route", "image"}, {"code", "200"}}) == 2;
  });
  EXPECT_EQ(e.Value("quillmere_http_requests_total", {{"route", "placeholder"}, {"code", "200"}}), 3);
  EXPECT_EQ(e.Value("quillmere_http_requests_total", {{"route", "placeholder"}, {"code", "400"}}), 1);
  EXPECT_EQ(e.Value("quillmere_http_requests_total", {{"route", "image"}, {"code", "200"}}), 2);
  EXPECT_EQ(e.Value("quillmere_build_info", {{"version", "1.0.0"}}), 1);
  EXPECT_EQ(e.Value("quillmere_image_conversions_total"), 1);
  EXPECT_EQ(e.Value("quillmere_image_cache_hits_total"), 1);
  EXPECT_EQ(e.Value("quillmere_image_conversions_waiting"), 0);
  EXPECT_EQ(e.Value("quillmere_image_conversions_refused_total"), 0);
  EXPECT_GT(e.Value("quillmere_image_cache_bytes"), 0);
}

TEST_F(Ops, ReadinessFollowsTheContentServerOrTheCache) {
  // One site without the content cache, one with it, against the same content server.
  Started site = Start(kSite, "PORT", *dav_);
  Started cached = Start(kSite, "PORT", *dav_, "60");
  ASSERT_TRUE(testsupport::WaitServing(*site.proc, site.ops, "/livez")) << site.proc->Stderr();
  ASSERT_TRUE(testsupport::WaitServing(*cached.proc, cached.ops, "/livez")) << cached.proc->Stderr();
  const auto live = Request(site.ops, "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  EXPECT_EQ(Request(site.ops, "GET", "/readyz").status, 200);
  // The cached site reads the home page once, then answers it from what it kept.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Request(cached.port, "GET", "/de/").status, 200);
  const auto cache = Scrape(cached.ops);
  EXPECT_GE(cache.Value("quillmere_content_cache_misses_total"), 1);
  EXPECT_EQ(cache.Value("quillmere_content_cache_answer_hits_total"), 1);
  EXPECT_GT(cache.Value("quillmere_content_cache_bytes"), 0);
  // The rendered one is a home page, the kept one a class of its own.
  EXPECT_EQ(cache.Value("quillmere_http_requests_total", {{"route", "home"}, {"code", "200"}}), 1);
  EXPECT_EQ(cache.Value("quillmere_http_requests_total", {{"route", "kept"}, {"code", "200"}}), 1);
  EXPECT_LE(cache.Value("quillmere_http_requests_total", {{"route", "page"}, {"code", "200"}}), 0);

  ASSERT_TRUE(dav_->Stop());
  // A site that never had an answer asks the content server at once and says why it is not
  // ready. How long an answer counts, and the cache's word after that, are moved by hand in the
  // unit tests of ops::Ready, not waited for here.
  Started down = Start(kSite, "PORT", *dav_);
  ASSERT_TRUE(testsupport::WaitServing(*down.proc, down.ops, "/livez")) << down.proc->Stderr();
  const auto res = Request(down.ops, "GET", "/readyz");
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(res.body.find("content server did not answer within 30 s"), std::string::npos) << res.body;
  EXPECT_EQ(Request(down.ops, "GET", "/livez").status, 200);
  // The cached site answers the home page from what it kept.
  EXPECT_EQ(Request(cached.port, "GET", "/de/").status, 200);

  ASSERT_TRUE(dav_->Start());
  EXPECT_EQ(Request(down.ops, "GET", "/readyz").status, 200);
  EXPECT_EQ(Request(site.ops, "GET", "/readyz").status, 200);
  const auto e = Scrape(down.ops);
  EXPECT_GE(e.Value("quillmere_content_requests_total", {{"outcome", "transport_error"}}), 1);
}

TEST_F(Ops, OpsListenerAnswersOnlyItsThreePaths) {
  Started site = Start(kSite, "PORT", *dav_);
  ASSERT_TRUE(testsupport::WaitServing(*site.proc, site.ops, "/livez")) << site.proc->Stderr();
  const struct { const char* method; const char* target; int status; } cases[] = {
      {"GET", "/", 404}, {"GET", "/css/output.css", 404}, {"POST", "/livez", 405}, {"HEAD", "/readyz", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Request(site.ops, c.method, c.target).status, c.status);
  }
  // Nothing of the ops listener is counted as the site's.
  EXPECT_EQ(Scrape(site.ops).Find("quillmere_http_requests_total")->samples.size(), 0u);
}

}  // namespace
