#include <curl/curl.h>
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

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;  // "name: value", as received
  bool Has(const std::string& line) const {
    for (const auto& h : headers) {
      if (h == line) return true;
    }
    return false;
  }
  bool HasName(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.size() > name.size() && http::EqualFold(std::string_view(h).substr(0, name.size()), name) &&
          h[name.size()] == ':') {
        return true;
      }
    }
    return false;
  }
};

// The site's request path as production builds it around the page routes: request path,
// cache header, language, then the route table with a catch-all of its own.
class Site {
 public:
  explicit Site(std::shared_ptr<FakePages> pages) {
    auto mux = std::make_shared<platform::router::Mux>();
    auto [h, err] = New(*mux, pages, kImages);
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

  Reply Do(const std::string& method, const std::string& target, const char* hx = nullptr) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    curl_slist* headers = nullptr;
    if (hx) headers = curl_slist_append(headers, (std::string("HX-Request: ") + hx).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, n);
      return n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* out) {
      std::string line(p, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
      return n;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    const CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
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
    const Reply reply = site.Do(c.method, c.target, c.hx);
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
      EXPECT_TRUE(reply.Has("Vary: HX-Request"));
      EXPECT_TRUE(reply.Has("Cache-Control: public, max-age=45"));
      EXPECT_FALSE(reply.HasName("Content-Length")) << "streamed, not measured";
    }
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_TRUE(reply.Has("Content-Type: text/html; charset=utf-8"));
      EXPECT_TRUE(reply.Has("Transfer-Encoding: chunked"));
    }
  }
}

TEST_F(HandleHome, HomeShowsTilesInOrderAndPageItsBody) {
  auto pages = std::make_shared<FakePages>();
  pages->headers = {{"b", "Second", "i2"}, {"a", "First", "i1"}};
  pages->content = {"a", "A title", "i1", "<p>Hello <em>there</em></p>"};
  Site site(pages);

  const Reply home = site.Do("GET", "/de/", "true");
  const std::size_t second = home.body.find(R"(href="/b")"), first = home.body.find(R"(href="/a")");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_TRUE(home.body.ends_with("First</h2></a></div></div>"));

  const Reply page = site.Do("GET", "/en/a", "true");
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
    const Reply reply = site.Do(c.method, c.target, c.hx);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(reply.Has("Cache-Control: public, max-age=45")) << "headers set before stay";
    EXPECT_EQ(pages->Asked().size(), 1u);
  }
}

TEST_F(HandleHome, EmptyPageListIsNoError) {
  auto pages = std::make_shared<FakePages>();
  Site site(pages);
  const Reply partial = site.Do("GET", "/de/", "true");
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "");
  const Reply full = site.Do("GET", "/de/");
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

}  // namespace
}  // namespace handlehome
