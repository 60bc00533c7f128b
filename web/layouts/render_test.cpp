#include "web/layouts/render.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/components/translate/resource.hpp"
#include "internal/templer/middleware.hpp"
#include "platform/compress/compress.hpp"
#include "platform/compress/writer.hpp"
#include "platform/log/log.hpp"
#include "tests/support/recorder.hpp"

namespace layouts {
namespace {

namespace html = platform::html;
namespace http = platform::http;
namespace log = platform::log;
using platform::Error;
using platform::context::Context;

// Standard output, redirected to a file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { Stop(); }
  std::string Stop() {
    if (saved_ < 0) return text_;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    return text_;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

// Log lines, without their time stamp, at level Debug while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::Info);
  }
  std::vector<std::string> lines;
};

struct Result {
  testsupport::Recorder w;
  std::string trace;
  std::vector<std::string> logs;
};

// A GET of `target` ("/de/x?c=1") behind the request-path and language wrappers.
std::unique_ptr<Result> get(const std::string& target, html::Component component, const char* hx = nullptr,
                            std::shared_ptr<const platform::context::Cancellation> cancel = nullptr,
                            Error writeFail = Error(), const char* acceptEncoding = nullptr,
                            bool keeping = false) {
  auto res = std::make_unique<Result>();
  if (writeFail) {
    res->w.fail = writeFail;
    res->w.fail_from = 0;
  }
  auto translations = translate::New();
  http::Handler page = [&](http::ResponseWriter& w, http::Request& r) {
    Context ctx = cancel ? r.ctx.WithCancellation(cancel) : r.ctx;
    Render(ctx, w, r, component);
  };
  http::Handler chain = templer::Middleware(translations->Middleware(page));
  http::Request r;
  r.method = "GET";
  const std::size_t q = target.find('?');
  r.url->path = target.substr(0, q);
  if (q != std::string::npos) r.url->raw_query = target.substr(q + 1);
  auto headers = std::make_shared<http::Headers>();
  if (hx) headers->Set("HX-Request", hx);
  if (acceptEncoding) headers->Set("Accept-Encoding", acceptEncoding);
  r.header = headers;
  if (keeping) r.ctx = platform::compress::ForKeeping(r.ctx);
  {
    LogCapture logs;
    StdoutCapture out;
    chain(res->w, r);
    res->trace = out.Stop();
    res->logs = logs.lines;
  }
  return res;
}

const char* const kPartial = R"(<div class="page">x &amp; y</div>)";

// A component of the page's kind: a cancellation test, and a buffer of its own when outermost.
html::Component pageLike(std::string markup) {
  return [markup = std::move(markup)](const Context& ctx, html::Writer& w) -> Error {
    if (Error err = ctx.Err()) return err;
    return html::Buffered(w, [&](html::Writer& b) { return b.Write(markup); });
  };
}

std::vector<std::string> linesOf(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST(Render, OnlyHxRequestTrueGivesThePartialForm) {
  const struct {
    const char* hx;  // null: no header
    bool partial;
    const char* debugLine;
  } cases[] = {
      {"true", true, "DEBUG HX-Request value=true"},
      {"True", false, "DEBUG HX-Request value=True"},
      {"1", false, "DEBUG HX-Request value=1"},
      {"", false, "DEBUG HX-Request value=\"\""},
      {nullptr, false, "DEBUG HX-Request value=\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hx ? c.hx : "(none)");
    auto res = get("/en/travel", pageLike(kPartial), c.hx);
    if (c.partial) {
      EXPECT_EQ(res->w.body, kPartial);
    } else {
      EXPECT_TRUE(res->w.body.starts_with("<!doctype html><html lang=\"en\">")) << res->w.body;
      EXPECT_NE(res->w.body.find(std::string(R"(<main class="text-white">)") + kPartial + "</main>"),
                std::string::npos);
    }
    // Both forms answer one URL: a cache must tell them apart, and learn it before the body.
    EXPECT_EQ(res->w.header.Values("Vary"), std::vector<std::string_view>{"HX-Request, Accept-Encoding"});
    EXPECT_EQ(res->w.sent.Get("Vary"), "HX-Request, Accept-Encoding");
    EXPECT_EQ(res->w.status, 200) << "the status is the first write's";
    EXPECT_EQ(res->w.flushes, 1);
    EXPECT_EQ(linesOf(res->logs, "DEBUG HX-Request"), std::vector<std::string>{std::string(c.debugLine) + "\n"});
  }
}

TEST(Render, LargePageStreamsInFullBuffers) {
  std::string tiles;
  for (int i = 0; i < 300; ++i) tiles += "<div class=\"tile\">tile " + std::to_string(i) + " of a long home page</div>";
  for (const char* hx : {"true", "false"}) {
    SCOPED_TRACE(hx);
    auto res = get("/de/", pageLike(tiles), hx);
    EXPECT_NE(res->w.body.find(tiles), std::string::npos);
    ASSERT_GT(res->w.writes.size(), 3u);
    for (std::size_t i = 0; i + 1 < res->w.writes.size(); ++i) EXPECT_EQ(res->w.writes[i].size(), html::RenderBuffer::kSize);
    EXPECT_EQ(res->w.flushes, 1);
    EXPECT_EQ(res->w.flushes_before_write.back(), 0) << "the push comes after the last piece";
  }
}

TEST(Render, EmptyPartialWritesNothing) {
  auto res = get("/de/", html::Component(), "true");
  EXPECT_EQ(res->w.body, "");
  EXPECT_TRUE(res->w.writes.empty());
  EXPECT_EQ(res->w.header.Get("Vary"), "HX-Request, Accept-Encoding");
}

// A client that accepts a coding gets the page in it, the same bytes once decoded; a short
// answer, and every answer to a client that accepts none, goes out as it is.
TEST(Render, CompressesWhatTheClientAcceptsUnlessShort) {
  std::string tiles;
  for (int i = 0; i < 200; ++i) tiles += "<div class=\"tile\">tile " + std::to_string(i) + "</div>";
  const struct {
    const char* acceptEncoding;  // null: no header
    const char* hx;
    bool large;
    const char* coding;  // "": sent as it is
  } cases[] = {
      {nullptr, nullptr, true, ""},
      {"gzip, deflate, br", nullptr, true, "br"},
      {"gzip, deflate, br", "true", true, "br"},
      {"gzip", nullptr, true, "gzip"},
      {"GZIP", "true", true, "gzip"},
      {"br;q=0.5, gzip", "true", true, "gzip"},
      {"identity", nullptr, true, ""},
      {"deflate, zstd", nullptr, true, ""},
      {"gzip, br", "true", false, ""},  // the partial of a few bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.acceptEncoding ? c.acceptEncoding : "(none)") << " hx "
                                    << (c.hx ? c.hx : "-") << (c.large ? " large" : " short"));
    const std::string markup = c.large ? tiles : kPartial;
    const std::string plain = get("/de/", pageLike(markup), c.hx)->w.body;
    auto res = get("/de/", pageLike(markup), c.hx, nullptr, Error(), c.acceptEncoding);
    // As they went out with the first byte.
    EXPECT_EQ(res->w.sent.Values("Vary"), std::vector<std::string_view>{"HX-Request, Accept-Encoding"});
    EXPECT_EQ(res->w.sent.Get("Content-Encoding"), c.coding);
    if (*c.coding == '\0') {
      EXPECT_FALSE(res->w.sent.Has("Content-Encoding"));
      EXPECT_FALSE(res->w.sent.Has("Content-Type")) << "as before: the server detects it";
      EXPECT_EQ(res->w.body, plain);
      continue;
    }
    EXPECT_EQ(res->w.sent.Get("Content-Type"), "text/html; charset=utf-8");
    auto [decoded, err] = platform::compress::Decode(c.coding, res->w.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded, plain);
    EXPECT_LT(res->w.body.size(), plain.size() / 4);
    EXPECT_EQ(res->w.flushes, 1);
    EXPECT_EQ(linesOf(res->logs, "ERROR"), std::vector<std::string>{});
  }
}

// An answer that a cache keeps is compressed once for many requests: brotli at a better level,
// gzip as on the fly.
TEST(Render, AKeptAnswerIsCompressedSmallerInBrotli) {
  std::string tiles;
  for (int i = 0; i < 2000; ++i) {
    tiles += "<a class=\"tile\" href=\"/de/page-" + std::to_string(i) + "\"><img src=\"/img/" +
             std::to_string(i * 7919 % 10007) + ".webp\" alt=\"Page " + std::to_string(i) + ": a walk\"></a>";
  }
  const std::string plain = get("/de/", pageLike(tiles))->w.body;
  for (const char* coding : {"br", "gzip"}) {
    SCOPED_TRACE(coding);
    const auto fly = get("/de/", pageLike(tiles), nullptr, nullptr, Error(), coding);
    const auto kept = get("/de/", pageLike(tiles), nullptr, nullptr, Error(), coding, true);
    ASSERT_EQ(kept->w.sent.Get("Content-Encoding"), coding);
    auto [decoded, err] = platform::compress::Decode(coding, kept->w.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded, plain);
    if (std::string_view(coding) == "br") {
      EXPECT_LT(kept->w.body.size(), fly->w.body.size());
    } else {
      EXPECT_EQ(kept->w.body, fly->w.body);
    }
  }
}

// A document of its own (the sitemap, a feed) compressed as the client accepts: the same bytes
// once decoded, its tag weak in a coding, since it names the plain bytes.
TEST(Compressed, SendsTheCodingTheClientAcceptsWithTheTagWeak) {
  std::string xml = "<?xml version=\"1.0\"?><urlset>";
  for (int i = 0; i < 100; ++i) xml += "<url><loc>https://example.org/de/page-" + std::to_string(i) + "</loc></url>";
  xml += "</urlset>";
  const struct {
    const char* accept;  // null: no header
    bool large;
    int status;
    const char* coding;  // "": as it is
    const char* etag;
  } cases[] = {
      {nullptr, true, 200, "", "\"x1\""},
      {"identity", true, 200, "", "\"x1\""},
      {"gzip, deflate, br", true, 200, "br", "W/\"x1\""},
      {"gzip", true, 200, "gzip", "W/\"x1\""},
      {"br", false, 200, "", "W/\"x1\""},  // short: plain, yet named as every coding's is
      {"br", true, 304, "", "W/\"x1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.accept ? c.accept : "(none)") << (c.large ? " large " : " short ")
                                    << c.status);
    const std::string body = c.large ? xml : "<urlset/>";
    const http::Handler h = Compressed([&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("ETag", "\"x1\"");
      if (c.status == 304) return w.WriteHeader(304);
      w.Header().Set("Content-Type", "application/xml; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      w.Write(body);
    });
    http::Request r;
    r.method = "GET";
    r.url->path = "/sitemap.xml";
    auto headers = std::make_shared<http::Headers>();
    if (c.accept) headers->Set("Accept-Encoding", c.accept);
    r.header = headers;
    testsupport::Recorder w;
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.sent.Get("ETag"), c.etag);
    EXPECT_EQ(w.sent.Get("Content-Encoding"), c.coding);
    if (c.status == 304) {
      EXPECT_EQ(w.body, "");
      continue;
    }
    EXPECT_EQ(w.sent.Get("Content-Type"), "application/xml; charset=utf-8");
    if (*c.coding == '\0') {
      EXPECT_EQ(w.body, body);
      EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(body.size()));
      continue;
    }
    EXPECT_FALSE(w.sent.Has("Content-Length"));
    auto [decoded, err] = platform::compress::Decode(c.coding, w.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded, body);
  }
}

TEST(Render, TraceLineTellsWhetherTheQueryHasC) {
  const struct {
    const char* query;
    const char* line;
  } cases[] = {
      {"", "layout:  true\n"},       {"?c", "layout:  false\n"},     {"?c=", "layout:  false\n"},
      {"?c=1", "layout:  false\n"},  {"?a=1&c", "layout:  false\n"}, {"?%63=2", "layout:  false\n"},
      {"?C=1", "layout:  true\n"},   {"?cc=1", "layout:  true\n"},   {"?x=c", "layout:  true\n"},
      {"?c;x=1", "layout:  true\n"}, {"?%zz&c", "layout:  false\n"},
      {"?c=%zz", "layout:  true\n"},
  };
  const std::string plain = get("/de/", html::Raw(kPartial))->w.body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = get(std::string("/de/") + c.query, html::Raw(kPartial));
    EXPECT_EQ(res->trace, c.line);
    EXPECT_EQ(res->w.body, plain) << "the answer does not depend on the query";
  }
}

struct Gone final : platform::context::Cancellation {
  bool Canceled() const override { return true; }
};

TEST(Render, FailuresAreLoggedOnceAndAClientThatLeftAtDebug) {
  const struct {
    const char* name;
    const char* hx;
    bool canceled;
    bool writeFails;
    const char* line;  // the one line of the failure, its beginning
  } cases[] = {
      {"client gone, full form", nullptr, true, false, "DEBUG client left while rendering err=\"context canceled\""},
      {"client gone, partial form", "true", true, false, "DEBUG client left while rendering err=\"context canceled\""},
      {"write fails, full form", nullptr, false, true, "ERROR error while rendering component err=\"broken pipe\" ctx="},
      {"write fails, partial form", "true", false, true, "ERROR error while rendering component err=\"broken pipe\" ctx="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const html::Component component = pageLike("<div>page</div>");
    auto cancel = c.canceled ? std::make_shared<Gone>() : nullptr;
    auto got = get("/de/", component, c.hx, cancel, c.writeFails ? platform::NewError("broken pipe") : Error());
    EXPECT_EQ(got->w.body, "");
    EXPECT_EQ(got->w.flushes, 0);
    const std::string what = std::string(c.line).substr(0, std::string(c.line).find(" err="));
    const std::vector<std::string> lines = linesOf(got->logs, what);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    if (c.canceled) {
      EXPECT_TRUE(linesOf(got->logs, "ERROR").empty());
    } else {
      EXPECT_NE(lines[0].find("context.Background"), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace layouts
