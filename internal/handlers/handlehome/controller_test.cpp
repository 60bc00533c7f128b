#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/components/translate/resource.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/router/router.hpp"
#include "tests/support/client.hpp"

namespace handlehome {
namespace {

namespace http = platform::http;
using platform::Error;
using platform::context::Context;

constexpr const char* kImages = "https://images.example.org";

// A page source that records what it was asked, in which language.
struct FakePages final : page::Source {
  std::vector<page::PageHeader> headers;
  page::Page content;
  Error err;
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;  // "pages <lang>" or "page <lang> <uid>"

  std::pair<std::vector<page::PageHeader>, Error> GetPages(const Context&, std::string_view lang) const override {
    std::lock_guard lock(mu);
    asked.push_back("pages " + std::string(lang));
    return {headers, err};
  }
  std::pair<page::Page, Error> GetPage(const Context&, std::string_view uid, std::string_view lang) const override {
    std::lock_guard lock(mu);
    asked.push_back("page " + std::string(lang) + " " + std::string(uid));
    return {content, err};
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu);
    return std::exchange(asked, {});
  }
};

// The site's request path as production builds it around the page routes: request path,
// cache header, language, then the route table with a catch-all of its own.
class Site {
 public:
  explicit Site(std::shared_ptr<FakePages> pages, components::Presentation look = components::kPlaceholder) {
    auto mux = std::make_shared<platform::router::Mux>();
    auto [h, err] = New(*mux, pages, kImages, look, "https://site.example");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(h);
    EXPECT_FALSE(mux->Handle("/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(418); }));
    http::Handler cache = [next = translate_->Middleware(mux->AsHandler())](http::ResponseWriter& w,
                                                                             http::Request& r) {
      w.Header().Set("Cache-Control", "public, max-age=45");
      next(w, r);
    };
    server_ = std::make_unique<http::Server>(http::ServerOptions{"127.0.0.1:0", templer::Middleware(cache)});
    EXPECT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
  }
  ~Site() {
    server_->Close();
    serving_.join();
  }

  testsupport::Response Do(const std::string& method, const std::string& target, const char* hx = nullptr) {
    std::vector<std::string> headers;
    if (hx) headers.push_back(std::string("HX-Request: ") + hx);
    testsupport::Response res = testsupport::Request(server_->Port(), method, target, headers);
    EXPECT_EQ(res.error, "") << method << " " << target;
    return res;
  }

 private:
  std::shared_ptr<const translate::Service> translate_ = translate::New();
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

class HandleHome : public ::testing::Test {
 protected:
  void SetUp() override { platform::log::SetSink([](std::string_view) {}); }
  void TearDown() override { platform::log::SetSink(nullptr); }
};

const std::string kTile = R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")";

TEST_F(HandleHome, RoutesReachTheirHandlers) {
  auto pages = std::make_shared<FakePages>();
  pages->headers = {{"travel", "Travel", "img1"}, {"about", "About", "img2"}};
  pages->content = {"travel", "Travel", "img1", "<p>body</p>"};
  Site site(pages);
  const struct {
    const char* method;
    const char* target;
    const char* hx;
    long status;
    const char* asked;  // what the page service was asked; "" for nothing
    const char* bodyStart;
  } cases[] = {
      {"GET", "/de/", nullptr, 200, "pages de", "<!doctype html><html lang=\"de\">"},
      {"GET", "/de", nullptr, 200, "pages de", "<!doctype html><html lang=\"de\">"},
      {"GET", "/en/", "true", 200, "pages en", R"(<div class="grid)"},
      {"HEAD", "/de/", nullptr, 200, "pages de", ""},
      {"HEAD", "/de", nullptr, 200, "pages de", ""},
      {"GET", "/en/travel", nullptr, 200, "page en travel", "<!doctype html><html lang=\"en\">"},
      {"GET", "/de/travel", "true", 200, "page de travel", R"(<div class="grid)"},
      {"HEAD", "/de/travel", nullptr, 200, "page de travel", ""},
      {"GET", "/de/a%20b", "true", 200, "page de a b", R"(<div class="grid)"},
      {"GET", "/de/favicon.png", "true", 200, "page de favicon.png", R"(<div class="grid)"},
      {"POST", "/de/", nullptr, 418, "", ""},
      {"GET", "/de/a/b", nullptr, 418, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.hx ? " (htmx)" : ""));
    const testsupport::Response reply = site.Do(c.method, c.target, c.hx);
    EXPECT_EQ(reply.status, c.status);
    const std::vector<std::string> asked = pages->Asked();
    if (*c.asked) {
      EXPECT_EQ(asked, std::vector<std::string>{c.asked});
    } else {
      EXPECT_TRUE(asked.empty());
    }
    EXPECT_TRUE(reply.body.starts_with(c.bodyStart)) << reply.body.substr(0, 200);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Vary"), "HX-Request, Accept-Encoding");
      EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=45");
      EXPECT_FALSE(reply.HasHeader("Content-Length")) << "streamed, not measured";
    }
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_F(HandleHome, HomeShowsTilesInOrderAndPageItsBody) {
  auto pages = std::make_shared<FakePages>();
  pages->headers = {{"b", "Second", "i2"}, {"a", "First", "i1"}};
  pages->content = {"a", "A title", "i1", "<p>Hello <em>there</em></p>"};
  Site site(pages);

  const testsupport::Response home = site.Do("GET", "/de/", "true");
  const std::size_t second = home.body.find(R"(href="/b")"), first = home.body.find(R"(href="/a")");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_TRUE(home.body.ends_with("First</h2></a></div></div>"));

  const testsupport::Response page = site.Do("GET", "/en/a", "true");
  EXPECT_NE(page.body.find("A title</h2>"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with(
      R"(<section class="max-w-6xl w-full prose prose-invert text-justify"><p>Hello <em>there</em></p></section></div>)"));
}

TEST_F(HandleHome, ServiceErrorIsAnEmpty500) {
  auto pages = std::make_shared<FakePages>();
  pages->headers = {{"travel", "Travel", "img1"}};
  pages->err = platform::NewError("not found");
  Site site(pages);
  const struct {
    const char* method;
    const char* target;
    const char* hx;
  } cases[] = {
      {"GET", "/de/", nullptr},       {"GET", "/en/", "true"},         {"HEAD", "/de/", nullptr},
      {"GET", "/de/travel", nullptr}, {"GET", "/de/travel", "true"},   {"GET", "/de/favicon.png", nullptr},
      {"HEAD", "/en/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const testsupport::Response reply = site.Do(c.method, c.target, c.hx);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.Header("Cache-Control"), "public, max-age=45") << "headers set before stay";
    EXPECT_EQ(pages->Asked().size(), 1u);
  }
}

TEST_F(HandleHome, EmptyPageListIsNoError) {
  auto pages = std::make_shared<FakePages>();
  Site site(pages);
  const testsupport::Response partial = site.Do("GET", "/de/", "true");
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "");
  const testsupport::Response full = site.Do("GET", "/de/");
  EXPECT_EQ(full.status, 200);
  EXPECT_NE(full.body.find(R"(<main class="text-white"></main>)"), std::string::npos);
}

TEST_F(HandleHome, NewReportsARegistrationConflict) {
  platform::router::Mux mux;
  ASSERT_FALSE(mux.Handle("GET /{$}", [](http::ResponseWriter&, http::Request&) {}));
  auto [h, err] = New(mux, std::make_shared<FakePages>(), kImages);
  EXPECT_TRUE(err);
  EXPECT_EQ(h, nullptr);
}

// A feed without a dated page changed when its newest page did, never at the epoch; its Last-
// Modified says the same.
TEST_F(HandleHome, AFeedWithoutDatedPagesIsDatedByItsNewestPage) {
  auto pages = std::make_shared<FakePages>();
  pages->headers = {{"a", "A", ""}, {"b", "B", ""}, {"c", "C", ""}};
  pages->headers[0].Modified = "Mon, 21 Dec 2026 10:04:05 GMT";
  pages->headers[1].Modified = "Tue, 22 Dec 2026 08:00:00 GMT";
  pages->headers[2].Modified = "Wed, 23 Dec 2026 08:00:00 GMT";
  pages->headers[2].Draft = true;  // a draft's change is nobody's news
  pages->headers[1].Lang = "en";   // nor a page of the other language
  Site site(pages, components::kOwned);
  const testsupport::Response feed = site.Do("GET", "/de/feed.xml");
  ASSERT_EQ(feed.status, 200);
  EXPECT_NE(feed.body.find("<updated>2026-12-21T10:04:05Z</updated>"), std::string::npos) << feed.body;
  EXPECT_EQ(feed.body.find("<entry>"), std::string::npos) << "no dated page, no entry";
  EXPECT_EQ(feed.Header("Last-Modified"), "Mon, 21 Dec 2026 10:04:05 GMT");
  const testsupport::Response en = site.Do("GET", "/en/feed.xml");
  EXPECT_NE(en.body.find("<updated>2026-12-22T08:00:00Z</updated>"), std::string::npos) << en.body;
}

}  // namespace
}  // namespace handlehome
