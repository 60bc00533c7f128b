#include "platform/cache/answers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/webdav/client.hpp"
#include "platform/webdav/memory.hpp"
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

// A feed's poll: only If-Modified-Since, against the Last-Modified the kept answer carries; a
// replayed body goes out with its length.
TEST_F(KeepAnswersTest, IfModifiedSinceAloneIsReadAgainstTheKeptDate) {
  const http::Handler h = KeepAnswers(store_, {{""}, [](const http::Request&) { return std::string(); }})(
      [this](http::ResponseWriter& w, http::Request&) {
        ++runs_;
        store_->ReadDir("/");
        w.Header().Set("Last-Modified", "Thu, 01 Oct 2026 10:00:00 GMT");
        w.WriteHeader(200);
        w.Write("<feed/>");
      });
  const auto poll = [&](const char* since) {
    http::Request r;
    r.method = "GET";
    r.url->path = "/de/feed.xml";
    auto header = std::make_shared<http::Headers>();
    if (since) header->Set("If-Modified-Since", since);
    r.header = header;
    testsupport::Recorder w;
    h(w, r);
    return w;
  };
  ASSERT_EQ(poll(nullptr).status, 200);
  const struct {
    const char* since;
    int status;
  } rows[] = {{"Thu, 01 Oct 2026 10:00:00 GMT", 304}, {"Thu, 01 Oct 2026 09:59:59 GMT", 200}, {nullptr, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.since ? row.since : "-");
    const auto got = poll(row.since);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.status == 304 ? "" : "<feed/>");
    if (row.status == 200) {
      EXPECT_EQ(got.sent.Get("Content-Length"), "7");
    }
  }
  EXPECT_EQ(runs_.load(), 1);
}

// Requests that meet a missing answer at once: one renders it while the others wait, and they
// are given its bytes; a render that fails keeps nothing, and each then renders the failure it
// would have had alone.
TEST(KeepAnswersAtOnce, AMissingAnswerIsRenderedOnceForEveryoneWaiting) {
  constexpr int kRequests = 50;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the render fails" : "the render keeps");
    auto memory = std::make_shared<webdav::Memory>();
    memory->Put("/a/index.md", "# A\n");
    if (fails) memory->Fail("/a/", 503);
    Options opts;
    opts.max_age = std::chrono::seconds(600);
    auto store = std::make_shared<Store>(memory, opts);
    const std::string key = "/de/a\nbr";  // the path and the variant, as the wrapper keys them
    std::atomic<int> renders{0}, finished{0};
    const http::Handler h = KeepAnswers(store, {{"Accept-Encoding"}, [](const http::Request&) {
                                                  return std::string("br");
                                                }})([&](http::ResponseWriter& w, http::Request&) {
      const int n = ++renders;
      // The first render goes on once every other request waits for it (or, were they not
      // to wait, has been answered).
      if (n == 1) {
        while (store->Rendering(key) < kRequests && finished.load() < kRequests - 1) std::this_thread::yield();
      }
      auto [entries, err] = store->ReadDir("/a/");
      w.Header().Set("Vary", "Accept-Encoding");
      w.WriteHeader(err ? 500 : 200);
      w.Write(err ? "failed" : "<p>" + std::to_string(entries.size()) + " entries, render " + std::to_string(n) + "</p>");
    });
    std::vector<testsupport::Recorder> answers(kRequests);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&h, &answer, &finished] {
        http::Request r;
        r.method = "GET";
        r.url->path = "/de/a";
        h(answer, r);
        ++finished;
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(renders.load(), fails ? kRequests : 1);
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, fails ? 500 : 200);
      EXPECT_EQ(a.body, fails ? "failed" : "<p>1 entries, render 1</p>");
      EXPECT_EQ(a.sent.Get("ETag"), answers[0].sent.Get("ETag"));
      EXPECT_EQ(a.sent.Has("ETag"), !fails);
    }
    if (fails) {
      memory->Mend("/a/");
      testsupport::Recorder after;
      http::Request r;
      r.method = "GET";
      r.url->path = "/de/a";
      h(after, r);
      EXPECT_EQ(after.status, 200) << "the failure was not kept";
      EXPECT_EQ(renders.load(), kRequests + 1);
    } else {
      EXPECT_EQ(memory->Requests(webdav::Memory::kListing, "/a/"), 1);
    }
  }
}

}  // namespace
}  // namespace platform::cache
