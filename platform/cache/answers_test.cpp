#include "platform/cache/answers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/webdav/client.hpp"
#include "tests/support/recorder.hpp"
#include "tests/webdav/double.hpp"

namespace platform::cache {
namespace {

std::string Listing() {
  const std::string body =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/</d:href><d:propstat><d:prop>"
      "<d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "</d:response></d:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Case {
  const char* name;
  const char* method;
  const char* query;
  bool reads;  // the handler reads the content folder
  const char* vary;
  const char* cache_control;
  int status;
  bool kept;
};

class KeepAnswersTest : public ::testing::Test {
 protected:
  KeepAnswersTest()
      : origin_([](int, int, const std::string&) { return webdavtest::Double::Reply{Listing(), false}; }) {
    webdav::ClientOptions o;
    o.allow_insecure_for_tests = true;
    Options opts;
    opts.max_age = std::chrono::seconds(600);
    store_ = std::make_shared<Store>(webdav::Client::New(origin_.BaseURL(), "test", "pw", o), opts);
  }

  // The handler of `c` behind the wrapper; counts its runs.
  http::Handler Wrapped(const Case& c) {
    const auto handler = [this, c](http::ResponseWriter& w, http::Request&) {
      ++runs_;
      if (c.reads) store_->ReadDir("/");
      w.Header().Set("Vary", c.vary);
      w.Header().Set("Cache-Control", c.cache_control);
      w.WriteHeader(c.status);
      w.Write("<p>page</p>");
    };
    return KeepAnswers(store_, {{"HX-Request, Accept-Encoding"}, [](const http::Request& r) {
                                  return std::string(r.header->Get("HX-Request"));
                                }})(handler);
  }

  static testsupport::Recorder Send(const http::Handler& h, const Case& c, const std::string& if_none_match = "") {
    http::Request r;
    r.method = c.method;
    r.url->path = std::string("/de/") + c.name;
    r.url->raw_query = c.query;
    auto header = std::make_shared<http::Headers>();
    if (!if_none_match.empty()) header->Set("If-None-Match", if_none_match);
    r.header = header;
    testsupport::Recorder w;
    h(w, r);
    return w;
  }

  webdavtest::Double origin_;
  std::shared_ptr<Store> store_;
  std::atomic<int> runs_{0};
};

TEST_F(KeepAnswersTest, KeepsOnlyWhatIsTheSameForEveryone) {
  const Case cases[] = {
      {"page", "GET", "", true, "HX-Request, Accept-Encoding", "public, max-age=45", 200, true},
      {"query", "GET", "preview=t", true, "HX-Request, Accept-Encoding", "public, max-age=45", 200, false},
      {"private", "GET", "", true, "HX-Request, Accept-Encoding", "private, no-store", 200, false},
      {"no-store", "GET", "", true, "HX-Request, Accept-Encoding", "public, No-Store", 200, false},
      {"other-vary", "GET", "", true, "Accept-Language", "public, max-age=45", 200, false},
      {"missing", "GET", "", true, "HX-Request, Accept-Encoding", "public, max-age=45", 404, false},
      {"no-content", "GET", "", false, "HX-Request, Accept-Encoding", "public, max-age=45", 200, false},
      {"post", "POST", "", true, "HX-Request, Accept-Encoding", "public, max-age=45", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_ = 0;
    const http::Handler h = Wrapped(c);
    const auto first = Send(h, c);
    const auto second = Send(h, c);
    EXPECT_EQ(runs_.load(), c.kept ? 1 : 2);
    EXPECT_EQ(second.status, c.status);
    EXPECT_EQ(second.body, "<p>page</p>");
    EXPECT_EQ(first.sent.Has("ETag"), c.kept);
    EXPECT_EQ(second.sent.Get("ETag"), first.sent.Get("ETag"));
    EXPECT_EQ(second.sent.Get("Cache-Control"), c.cache_control);
  }
}

TEST_F(KeepAnswersTest, IfNoneMatchGets304WithTheSameFields) {
  const Case c = {"page", "GET", "", true, "HX-Request, Accept-Encoding", "public, max-age=45", 200, true};
  const http::Handler h = Wrapped(c);
  const auto first = Send(h, c);
  const std::string tag(first.sent.Get("ETag"));
  ASSERT_FALSE(tag.empty());
  EXPECT_FALSE(tag.starts_with("W/"));
  const struct {
    std::string if_none_match;
    int status;
  } rows[] = {{tag, 304}, {"\"x\", W/" + tag, 304}, {"*", 304}, {"\"x\"", 200}, {tag.substr(0, tag.size() - 2) + "\"", 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.if_none_match);
    const auto got = Send(h, c, row.if_none_match);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.status == 304 ? "" : "<p>page</p>");
    EXPECT_EQ(got.sent.Get("ETag"), tag);
    EXPECT_EQ(got.sent.Get("Vary"), "HX-Request, Accept-Encoding");
    EXPECT_EQ(got.sent.Get("Cache-Control"), "public, max-age=45");
  }
  EXPECT_EQ(runs_.load(), 1);
}

}  // namespace
}  // namespace platform::cache
