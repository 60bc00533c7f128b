/*
 * Drives the file server's handler over small in-memory trees and checks the status, headers and
 * body that a Recorder captured. The first group of tests shares a fixture that sets cache headers
 * before the handler runs, so both keeping and stripping them can be seen; it covers plain files,
 * errors, byte ranges, redirects and listings. The last test builds its own tree with
 * precompressed files and starts from a bare recorder, because a Content-Encoding set in advance
 * would turn the choice of encoding off.
 */
#include "platform/files/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/compress/compress.hpp"
#include "tests/support/recorder.hpp"

namespace platform::files {
namespace {

using testsupport::Recorder;

// Byte i is '!' + i % 90, so the values run from '!' to 'z' and start over for the last ten.
// Neighbouring bytes differ, which exposes a range that is off by one, and none is NUL, so c_str()
// still yields all 100.
const std::string kHundred = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}();

// One tree serves all the fixture's tests. It holds an unknown extension, an empty file, a folder
// with an index page and two without, and names that need HTML escaping, percent-encoding or a
// "./" in front. A new file at the top level also changes the root listing expected further down.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest()
      : handler_(FileServer(std::make_shared<const Tree>(Tree({
            {"css/output.css", "body{}"},
            {"js/htmx.min.js", "htmx()"},
            {"favicon.png", "\x89PNG\r\n"},
            {"fonts/Outfit.woff2", "wOF2"},
            {"robots.txt", "User-agent: *\n"},
            {"hundred.bin", kHundred},
            {"empty.txt", ""},
            {"docs/index.html", "<p>docs</p>"},
            {"docs/guide.svg", "<svg/>"},
            {"a&b <c>'\".txt", "odd"},
            {"x:y/z.json", "{}"},
            {"sp ace?#/q.txt", "q"},
        })))) {}

  // Sends one request straight to the handler and returns what was recorded. The path is stored as
  // given, already decoded and with no URL parser between, so "sp ace?#" stays a path and one
  // without a leading "/" can be tried. The query is kept raw and without its "?".
  Recorder Get(std::string path, std::string method = "GET", std::vector<std::pair<std::string, std::string>> req = {},
               std::string query = "") {
    http::Request r;
    r.method = std::move(method);
    r.url->path = std::move(path);
    r.url->raw_query = std::move(query);
    auto h = std::make_shared<http::Headers>();
    for (const auto& [k, v] : req) h->Add(k, v);
    r.header = h;
    Recorder w;
    // As a cache wrapper in front would.
    w.Header().Set("Cache-Control", "public, max-age=86400");
    w.Header().Set("Content-Encoding", "identity");
    w.Header().Set("ETag", "\"x\"");
    w.Header().Set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    // A Content-Encoding that is already there tells the server that the body will be encoded
    // later, and it then sends no Content-Length. Most tests check lengths, so the header goes
    // unless the test asked for it.
    if (!keep_encoding_) w.Header().Del("Content-Encoding");
    handler_(w, r);
    return w;
  }

  http::Handler handler_;
  // Set before calling Get. It leaves Content-Encoding in place, as if a body encoder stood in
  // front.
  bool keep_encoding_ = false;
};

TEST_F(FileServerTest, FilesWithTypeLengthAndNoValidatorsWhateverTheMethod) {
  const struct {
    const char* method;
    const char* path;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "/css/output.css", "text/css; charset=utf-8", "body{}"},
      {"GET", "js/htmx.min.js", "text/javascript; charset=utf-8", "htmx()"},
      {"GET", "/favicon.png", "image/png", "\x89PNG\r\n"},
      {"GET", "/fonts/Outfit.woff2", "font/woff2", "wOF2"},
      {"POST", "/robots.txt", "text/plain; charset=utf-8", "User-agent: *\n"},
      {"DELETE", "/docs/guide.svg", "image/svg+xml", "<svg/>"},
      {"GET", "/x:y/z.json", "application/json", "{}"},
      {"GET", "/hundred.bin", "", kHundred.c_str()},
      {"GET", "/empty.txt", "text/plain; charset=utf-8", ""},
      {"HEAD", "/js/htmx.min.js", "text/javascript; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Recorder w = Get(c.path, c.method);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.type);
    // Get reads as empty for a missing header and for an empty one, so presence is checked too:
    // for "hundred.bin" the header must be absent, which leaves the type to be detected from the
    // bytes.
    EXPECT_EQ(w.sent.Has("Content-Type"), *c.type != '\0');
    EXPECT_EQ(w.sent.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(w.body, c.body);
    // A HEAD answer has no body to measure. Its one row asks for "htmx()", which is 6 bytes.
    const size_t size = std::string(c.method) == "HEAD" ? 6 : w.body.size();
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(size));
    // The wrapper's cache header stays; the tree has no validators to offer.
    EXPECT_EQ(w.sent.Get("Cache-Control"), "public, max-age=86400");
  }
}

TEST_F(FileServerTest, ErrorsDropCacheAndValidatorHeaders) {
  // Needed here so that there is a Content-Encoding for the error answer to remove.
  keep_encoding_ = true;
  // A name missing at the root, one missing in a folder, a path that goes on through a file, and a
  // name that differs only in case. All of them end as "does not exist", hence 404 rather than
  // 500.
  for (const char* path : {"/missing", "/css/missing.css", "/robots.txt/x", "/CSS/output.css"}) {
    SCOPED_TRACE(path);
    Recorder w = Get(path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    for (const char* h : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) {
      EXPECT_FALSE(w.sent.Has(h)) << h;
    }
  }
  // With a body encoder in front the length is not ours to tell.
  Recorder ok = Get("/robots.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.sent.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(ok.sent.Has("Content-Length"));
}

TEST_F(FileServerTest, SingleRangesAndRefusals) {
  // The rows follow ParseRange and the size check after it. A suffix longer than the file is cut
  // to it: -500 gives 100 bytes from 0. A range past the end is dropped while another one holds,
  // and 416 follows when none does. An unknown unit is ignored. Overlaps that ask for more than
  // the file has give the whole file: 0-60 and 40-99 are 61 + 60 = 121 bytes of 100.
  const struct {
    const char* range;
    int status;
    const char* content_range;
    size_t from, length;  // of kHundred, for 200 and 206
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
      {"Bytes = 3-3 ,", 206, "bytes 3-3/100", 3, 1},
      {"bytes=0-0,200-300", 206, "bytes 0-0/100", 0, 1},
      {"bytes=5-99999999999999999999999", 206, "bytes 5-99/100", 5, 95},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=200-300,150-", 416, "bytes */100", 0, 0},
      {"bytes=-0", 416, "bytes */100", 0, 0},
      {"bytes=abc", 416, "bytes */100", 0, 0},
      {"bytes=5-1", 416, "bytes */100", 0, 0},
      {"bytes=1-x", 416, "bytes */100", 0, 0},
      {"bytes=", 416, "bytes */100", 0, 0},
      {"bytes=--1", 416, "bytes */100", 0, 0},
      {"0-9", 416, "bytes */100", 0, 0},
      {"items=0-9", 200, "", 0, 100},
      {"bytes=0-99,0-99", 200, "", 0, 100},
      {"bytes=0-60,40-99", 200, "", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = Get("/hundred.bin", "GET", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Content-Range"), c.content_range);
    if (c.status == 416) {
      EXPECT_FALSE(w.sent.Has("Cache-Control"));
      // The two refusals, "invalid range" and "invalid range: failed to overlap", share their
      // first 13 characters.
      EXPECT_EQ(w.body.substr(0, 13), "invalid range");
      continue;
    }
    EXPECT_EQ(w.body, kHundred.substr(c.from, c.length));
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.length));
  }

  // A condition that cannot hold without validators, and an empty file, give the whole file.
  Recorder cond = Get("/hundred.bin", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(cond.status, 200);
  EXPECT_EQ(cond.body, kHundred);
  Recorder empty = Get("/empty.txt", "GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  Recorder head = Get("/hundred.bin", "HEAD", {{"Range", "bytes=10-19"}});
  // HEAD goes through the same range handling as GET: status and headers describe the ten bytes,
  // and only the body is held back.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.sent.Get("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(head.sent.Get("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartAnswer) {
  // Parts come in the order asked for, not by offset: the second row sends 97-99 before 50-51 and
  // drops 500-600, which starts past the end. In the last row "5-" is the final byte of the six in
  // "body{}". The part type falls back to application/octet-stream when the extension is unknown.
  const struct {
    const char* path;
    const char* range;
    const char* part_type;
    std::vector<std::pair<size_t, size_t>> parts;  // from, length
  } cases[] = {
      {"/hundred.bin", "bytes=0-4,10-14", "application/octet-stream", {{0, 5}, {10, 5}}},
      {"/hundred.bin", "bytes=-3, 50-51,500-600", "application/octet-stream", {{97, 3}, {50, 2}}},
      {"/css/output.css", "bytes=0-0,2-3,5-", "text/css; charset=utf-8", {{0, 1}, {2, 2}, {5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = Get(c.path, "GET", {{"Range", c.range}});
    ASSERT_EQ(w.status, 206);
    const std::string type(w.sent.Get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    const std::string boundary = type.substr(prefix.size());
    // Four random numbers give 15 hex digits each. The value differs per answer, so it is read
    // back from the header to build the expected body.
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string data = std::string(c.path) == "/hundred.bin" ? kHundred : "body{}";
    std::string want;
    for (const auto& [from, length] : c.parts) {
      // The first delimiter opens the body without a line break. In front of each later one,
      // "\r\n" belongs to the delimiter and not to the part's data, yet it counts in
      // Content-Length.
      want += (want.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + c.part_type +
              "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(from + length - 1) + "/" +
              std::to_string(data.size()) + "\r\n\r\n" + data.substr(from, length);
    }
    want += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(w.body, want);
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(want.size()));
    // In a multipart answer the range is stated in each part's head, not for the answer as a
    // whole.
    EXPECT_FALSE(w.sent.Has("Content-Range"));
  }

  // Two answers do not share a boundary.
  Recorder a = Get("/hundred.bin", "GET", {{"Range", "bytes=0-1,5-6"}});
  Recorder b = Get("/hundred.bin", "GET", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(a.sent.Get("Content-Type"), b.sent.Get("Content-Type"));

  // Past the cap the answer is the plain file, however small the ranges.
  std::string many = "bytes=0-0";
  // With the leading 0-0 this makes 101 ranges, one more than kMaxRanges. The remainder turns the
  // last one, 100, into 0, so that each range lies within the file.
  for (int i = 1; i < 101; ++i) many += "," + std::to_string(i % 100) + "-" + std::to_string(i % 100);
  Recorder capped = Get("/hundred.bin", "GET", {{"Range", many}});
  EXPECT_EQ(capped.status, 200);
  EXPECT_EQ(capped.body, kHundred);
  std::string hundred = "bytes=0-0";
  for (int i = 1; i < 100; ++i) hundred += "," + std::to_string(i) + "-" + std::to_string(i);
  // Exactly at both limits: 100 ranges are not more than kMaxRanges, and their 100 bytes are not
  // more than the file's size.
  EXPECT_EQ(Get("/hundred.bin", "GET", {{"Range", hundred}}).status, 206);
}

TEST_F(FileServerTest, FoldersRedirectRelativelyOrList) {
  // Targets are relative, so they hold under any prefix. "x:y/" needs "./" or "x" would read as a
  // scheme. An index page redirects before any lookup, which is why "/nothing/index.html" gives
  // 301 and not 404. A file asked for with a trailing "/" goes up one level and back to its name.
  const struct {
    const char* path;
    const char* query;
    const char* location;
  } redirects[] = {
      {"/css", "", "css/"},
      {"/css", "a=1&b", "css/?a=1&b"},
      {"/x:y", "", "./x:y/"},
      {"/sp ace?#", "", "sp%20ace%3F%23/"},
      {"/docs/index.html", "", "./"},
      {"/index.html", "v=1", "./?v=1"},
      {"/nothing/index.html", "", "./"},
      {"/robots.txt/", "", "../robots.txt"},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.path);
    Recorder w = Get(r.path, "GET", {}, r.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.sent.Get("Location"), r.location);
    EXPECT_EQ(w.body, "");
  }

  // The root has no index page, so it is listed, for POST as well. Entries are in byte order and
  // folders end in "/". A link is percent-encoded first and HTML-escaped after that, so "&"
  // becomes "&amp;" in it while a double quote is already "%22".
  Recorder root = Get("/", "POST");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&amp;b%20%3Cc%3E&#39;%22.txt\">a&amp;b &lt;c&gt;&#39;&#34;.txt</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"empty.txt\">empty.txt</a>\n"
            "<a href=\"favicon.png\">favicon.png</a>\n"
            "<a href=\"fonts/\">fonts/</a>\n"
            "<a href=\"hundred.bin\">hundred.bin</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "<a href=\"robots.txt\">robots.txt</a>\n"
            "<a href=\"sp%20ace%3F%23/\">sp ace?#/</a>\n"
            "<a href=\"./x:y/\">x:y/</a>\n"
            "</pre>\n");

  Recorder css = Get("/css/");
  EXPECT_EQ(css.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"output.css\">output.css</a>\n</pre>\n");

  // A folder with an index page shows the page.
  Recorder docs = Get("/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<p>docs</p>");
  EXPECT_EQ(docs.sent.Get("Content-Type"), "text/html; charset=utf-8");
}

// A file with encodings made ahead of time answers in the best one the client accepts; its
// every answer varies with Accept-Encoding.
TEST(FileServerEncodings, BestAcceptedCodingIdentityForRanges) {
  std::string css;
  // Repetitive on purpose: the text must shrink to under a quarter for the size check at the end
  // to hold.
  for (int i = 0; css.size() < 5000; ++i) css += ".c" + std::to_string(i % 50) + "{color:red;margin:0 auto}";
  const std::string gz = compress::Encode("gzip", css, 9).first;
  const std::string br = compress::Encode("br", css, 11).first;
  // A gzip header and trailer alone take 18 bytes, more than these 3. The tree drops such an
  // encoding, so the file is served as one that has none, without Vary.
  const std::string tiny = "ok\n";
  const std::string tiny_gz = compress::Encode("gzip", tiny, 9).first;  // larger than the file
  const http::Handler h = FileServer(std::make_shared<const Tree>(Tree({
      {"app.css", css, {{"br", br}, {"gzip", gz}}},
      {"tiny.txt", tiny, {{"gzip", tiny_gz}}},
      {"icon.png", "\x89PNG\r\n"},
  })));

  // Weights decide and case does not matter: GZIP at 0.9 beats BR at 0.5. When nothing offered is
  // acceptable the plain file is sent, even if identity is refused. Ranges count in plain bytes,
  // so they switch the encoding off, but Vary stays, on the 416 too.
  const struct {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> req;
    int status;
    const char* coding;  // "": none
    bool vary;
    std::string body;    // decoded; for HEAD what a GET would have sent
  } cases[] = {
      {"GET", "/app.css", {}, 200, "", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "gzip, deflate, br"}}, 200, "br", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "gzip"}}, 200, "gzip", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "BR;q=0.5, GZIP;q=0.9"}}, 200, "gzip", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "identity;q=0, zstd"}}, 200, "", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "*;q=0"}}, 200, "", true, css},
      {"HEAD", "/app.css", {{"Accept-Encoding", "br"}}, 200, "br", true, css},
      {"POST", "/app.css", {{"Accept-Encoding", "gzip"}}, 200, "gzip", true, css},
      {"GET", "/app.css", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-9"}}, 206, "", true, css.substr(0, 10)},
      {"GET", "/app.css", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1,4-5"}}, 206, "", true, ""},
      {"GET", "/app.css", {{"Accept-Encoding", "br"}, {"Range", "bytes=99999-"}}, 416, "", true, ""},
      {"GET", "/tiny.txt", {{"Accept-Encoding", "gzip"}}, 200, "", false, tiny},
      {"GET", "/icon.png", {{"Accept-Encoding", "gzip, br"}}, 200, "", false, "\x89PNG\r\n"},
  };
  for (const auto& c : cases) {
    std::string trace = std::string(c.method) + " " + c.path;
    for (const auto& [k, v] : c.req) trace += " " + k + ": " + v;
    SCOPED_TRACE(trace);
    http::Request r;
    r.method = c.method;
    r.url->path = c.path;
    auto headers = std::make_shared<http::Headers>();
    for (const auto& [k, v] : c.req) headers->Add(k, v);
    r.header = headers;
    Recorder w;
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.Get("Content-Encoding"), c.coding);
    EXPECT_EQ(w.sent.Has("Content-Encoding"), *c.coding != '\0');
    // The whole list is compared, so a Vary that was added twice would fail as well.
    EXPECT_EQ(w.sent.Values("Vary"), c.vary ? std::vector<std::string_view>{"Accept-Encoding"}
                                            : std::vector<std::string_view>{});
    // These rows have no fixed body: a 416 carries an error text, and the multipart row is left
    // empty because its boundary is random.
    if (c.status == 416 || c.body.empty()) continue;
    const std::string_view sent_type = w.sent.Get("Content-Type");
    EXPECT_TRUE(sent_type == "text/css; charset=utf-8" || sent_type == "text/plain; charset=utf-8" ||
                sent_type == "image/png") << sent_type;
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(w.body, "");
      // The only HEAD row accepts br, so the length must be that of the br bytes.
      EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(br.size())) << "the length a GET gets";
      continue;
    }
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(w.body.size()));
    if (*c.coding == '\0') {
      EXPECT_EQ(w.body, c.body);
    } else {
      // Shows that the body was really sent compressed and not just labelled so. Each row with a
      // coding serves the css text, so its size is the one to compare with.
      EXPECT_LT(w.body.size(), css.size() / 4);
      auto [decoded, err] = compress::Decode(c.coding, w.body);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(decoded, c.body);
    }
  }
}

}  // namespace
}  // namespace platform::files
