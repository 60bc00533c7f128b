// Hostile and broken requests, one table against the real binary: each gets a clean answer
// or a clean close, no raw CR or LF reaches a header, nothing outside the embedded tree is
// read, and the server still serves after every row.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/fault/support.hpp"

namespace {

using namespace std::string_literals;
using testsupport::Exchange;
using testsupport::Process;
using testsupport::Request;
using testsupport::Response;

constexpr const char* kSecret = "bad-input-secret";

std::string Get(const std::string& target, const std::vector<std::string>& headers = {}) {
  std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  return raw + "\r\n";
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reads everything until the server closes (pipelined answers), at most `timeout`.
std::string ReadAll(int port, const std::string& raw) {
  const int fd = testsupport::Connect(port);
  if (fd < 0) return "";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

int Count(const std::string& s, const std::string& needle) {
  int n = 0;
  for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    // A content origin where nothing listens: pages fail fast, everything else is served.
    proc_ = std::make_unique<Process>(
        faulttest::kBinary,
        std::map<std::string, std::string>{
            {"PORT", std::to_string(port_)},
            {"CONTENT_ORIGIN", "https://127.0.0.1:" + std::to_string(testsupport::FreePort())},
            {"TEST_PW", kSecret}});
    ASSERT_TRUE(testsupport::WaitServing(*proc_, port_)) << proc_->Stderr();
  }
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST_F(BadInput, EveryRowIsAnsweredOrClosedCleanlyAndServingGoesOn) {
  const Response css = Request(port_, "GET", "/css/output.css");
  ASSERT_EQ(css.status, 200);
  const size_t css_size = css.body.size();
  ASSERT_GT(css_size, 0u);

  // status 0 in `allowed` means a clean close without an answer is fine too.
  struct Row {
    std::string name;
    std::string raw;
    std::set<int> allowed;
    std::function<void(const Response&)> check;
  };
  const auto location_is_local = [](const Response& r) {
    const std::string loc = r.Header("Location");
    EXPECT_EQ(loc.find_first_of("\r\n"), std::string::npos) << loc;
    EXPECT_TRUE(loc.empty() || (loc[0] == '/' && loc.rfind("//", 0) != 0 && loc.rfind("/\\", 0) != 0)) << loc;
    EXPECT_FALSE(r.HasHeader("Set-Cookie"));
    EXPECT_FALSE(r.HasHeader("X-Injected"));
  };
  const auto no_outside_file = [&](const Response& r) {
    EXPECT_NE(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos);
    location_is_local(r);
  };
  const auto whole_or_bounded = [&](const Response& r) {
    if (r.status == 200) {
      EXPECT_EQ(r.body.size(), css_size);
    }
    // Never more than the file and a part header per range.
    EXPECT_LE(r.body.size(), css_size + 100 * 200);
  };

  std::vector<Row> rows = {
      {"garbage request line", "HELLO\r\n\r\n", {400}, {}},
      {"binary junk", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, {0, 400}, {}},
      {"no version", "GET /robots.txt\r\n\r\n", {0, 400}, {}},
      {"HTTP/2.0 on the request line", "GET /robots.txt HTTP/2.0\r\nHost: x\r\n\r\n", {400, 505}, {}},
      {"HTTP/1.1 without Host", "GET /robots.txt HTTP/1.1\r\nConnection: close\r\n\r\n", {400}, {}},
      {"space in the target", "GET /ro bots.txt HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}},
      {"lower-case method", "get /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200, 400, 405}, {}},
      // The file server answers every method; under /de/ that is the embedded tree's listing.
      {"unknown method", "BREW /de/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200, 405, 501}, {}},
      {"method with control byte", "GE\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}},
      {"64 KiB path at the top", Get("/" + std::string(64 * 1024, 'a')), {302, 404, 414}, location_is_local},
      {"64 KiB path under /de/", Get("/de/" + std::string(64 * 1024, 'a')), {404, 414, 500}, {}},
      {"broken escape %zz", Get("/de/%zz"), {400}, {}},
      {"cut escape %4", Get("/de/%4"), {400}, {}},
      {"lone %", Get("/%"), {400}, {}},
      {"%00 under /de/", Get("/de/%00"), {400, 404, 500}, {}},
      {"%00 at the top", Get("/%00x"), {302, 400}, location_is_local},
      {"%0d%0a in a redirected path", Get("/%0d%0aSet-Cookie:%20a=1"), {302, 400}, location_is_local},
      {"%0d%0a in a cleaned path", Get("/de//x%0d%0aX-Injected:%201"), {307, 400}, location_is_local},
      {"%0d%0a in the query of a redirect", Get("/reisen?a=%0d%0aSet-Cookie:%20b"), {302}, location_is_local},
      {"raw CR in the target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", {400}, {}},
      {"backslash jump", Get("//\\evil.example/"), {302, 307, 400}, location_is_local},
      {"..", Get("/../../../../etc/passwd"), {301, 302, 307, 400, 404}, no_outside_file},
      {".. under /de/", Get("/de/../../../etc/passwd"), {307, 400, 404}, no_outside_file},
      {"%2e%2e at the top", Get("/%2e%2e/%2e%2e/etc/passwd"), {301, 302, 307, 400, 404}, no_outside_file},
      {"%2e%2e under /de/", Get("/de/%2e%2e/%2e%2e/etc/passwd"), {307, 400, 404}, no_outside_file},
      {"%2f separators under /de/", Get("/de/..%2f..%2f..%2fetc%2fpasswd"), {307, 400, 404, 500}, no_outside_file},
      {"%2f under a static folder", Get("/css/..%2f..%2fCMakeLists.txt"), {302, 307, 400, 404}, no_outside_file},
      {"%2e%2e%2f at the top", Get("/%2e%2e%2f%2e%2e%2fCMakeLists.txt"), {301, 302, 307, 400, 404}, no_outside_file},
      {"dot-dot with backslashes", Get("/de/..%5c..%5cCMakeLists.txt"), {400, 404, 500}, no_outside_file},
      {"10000 header fields", Get("/robots.txt", {Repeat("X-Flood: 1\r\n", 9999) + "X-Flood: 1"}), {200, 400, 431}, {}},
      {"2 MiB of header fields", Get("/robots.txt", {Repeat("X-Big: " + std::string(1000, 'b') + "\r\n", 2047) + "X-End: 1"}), {431}, {}},
      {"header line without colon", "GET /robots.txt HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", {400}, {}},
      {"folded header line", "GET /robots.txt HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\nConnection: close\r\n\r\n", {200, 400}, {}},
      {"NUL in a header value", "GET /robots.txt HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, {400}, {}},
      {"conflicting lengths", "POST /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}, {}},
      {"chunked and length", "POST /robots.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", {0, 200, 400}, {}},
      {"bad chunk size", "POST /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {0, 200, 400}, {}},
      {"huge Content-Length", "POST /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", {0, 400, 413}, {}},
      {"5000 one-byte ranges", Get("/css/output.css", {"Range: bytes=" + Repeat("0-0,", 4999) + "0-0"}), {200}, whole_or_bounded},
      {"overlapping ranges beyond the file", Get("/css/output.css", {"Range: bytes=0-,0-,0-,0-,1-,2-"}), {200}, whole_or_bounded},
      {"50 suffix ranges", Get("/css/output.css", {"Range: bytes=" + Repeat("-" + std::to_string(css_size) + ",", 49) + "-1"}), {200}, whole_or_bounded},
      {"20-digit range", Get("/css/output.css", {"Range: bytes=99999999999999999999-"}), {200, 416}, whole_or_bounded},
      {"range past the end", Get("/css/output.css", {"Range: bytes=" + std::to_string(css_size * 2) + "-"}), {416}, {}},
      {"reversed range", Get("/css/output.css", {"Range: bytes=9-1"}), {200, 416}, whole_or_bounded},
      {"a megabyte of Accept-Language", Get("/reisen", {"Accept-Language: " + Repeat("xx-YY;q=0.1, ", 70000) + "en"}),
       {431}, [](const Response& r) {
         if (r.status == 302) {
           EXPECT_EQ(r.Header("Location"), "/en/reisen");
         }
       }},
      {"Accept-Language just under 64 KiB", Get("/reisen", {"Accept-Language: " + Repeat("xx-YY;q=0.1, ", 5000) + "en"}),
       {302}, [](const Response& r) { EXPECT_EQ(r.Header("Location"), "/en/reisen"); }},
      {"HTTP/1.0 without Host", "GET /robots.txt HTTP/1.0\r\n\r\n", {200}, [](const Response& r) {
         EXPECT_EQ(r.Header("Connection"), "close");
       }},
      {"HTTP/1.0 redirect", "GET /reisen HTTP/1.0\r\n\r\n", {302}, location_is_local},
  };

  int answered = 0, closed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Response r = Exchange(port_, row.raw, false, 15000);
    std::printf("  %-40s %s\n", row.name.c_str(), r.status ? std::to_string(r.status).c_str() : ("closed: " + r.error).c_str());
    if (r.status == 0) {
      // A close, not a hang: the client saw the end of the stream before its time-out.
      EXPECT_TRUE(row.allowed.count(0)) << r.error;
      EXPECT_NE(r.error, "connect failed");
      ++closed;
    } else {
      EXPECT_TRUE(row.allowed.count(r.status)) << "status " << r.status << " " << r.body.substr(0, 200);
      ++answered;
    }
    if (row.check && r.status != 0) row.check(r);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
    ASSERT_EQ(Request(port_, "GET", "/robots.txt").status, 200) << "server down after this row\n" << proc_->Stderr();
  }
  std::printf("bad inputs: %zu rows, %d answered, %d closed\n", rows.size(), answered, closed);
}

TEST_F(BadInput, PipelinedRequestsAreAnsweredInOrder) {
  const std::string raw = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /reisen HTTP/1.1\r\nHost: x\r\n\r\n"
                          "HEAD /css/output.css HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /robots.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string out = ReadAll(port_, raw);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\n"), 3) << out.substr(0, 2000);
  EXPECT_EQ(Count(out, "HTTP/1.1 302 Found\r\n"), 1);
  const auto redirect = out.find("HTTP/1.1 302");
  EXPECT_LT(out.find("HTTP/1.1 200"), redirect);
  EXPECT_LT(redirect, out.rfind("HTTP/1.1 200"));
}

}  // namespace
