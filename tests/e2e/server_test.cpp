// The real binary on a loopback port, without a content server: start-up, the outer route
// table, the request log and the listener's failure exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "tests/support/process.hpp"
#include "web/resource.hpp"

namespace {

using e2etest::kSite;
using testsupport::LinesWith;
using testsupport::Process;

std::map<std::string, std::string> Env(const std::string& port) {
  // A content origin where nothing listens: the probe fails at once and serving goes on.
  return {{"PORT", port},
          {"CONTENT_ORIGIN", "https://127.0.0.1:" + std::to_string(testsupport::FreePort())},
          {"TEST_PW", testsupport::kUnset}};
}

class Site : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    proc_ = std::make_unique<Process>(kSite, Env(std::to_string(port_)));
    ASSERT_TRUE(testsupport::WaitServing(*proc_, port_)) << proc_->Stderr();
  }
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

TEST_F(Site, StartupLogOrder) {
  const std::string log = proc_->Stderr();
  const std::vector<std::string> want = {
      "/css/input.css", "/css/output.css", "/favicon.png", "/fonts/Outfit-Latin-Variable.woff2",
      "/fonts/Outfit-LatinExt-Variable.woff2", "/js/htmx.min.js", "/robots.txt"};
  const auto lines = LinesWith(log, "registering file");
  ASSERT_EQ(lines.size(), want.size()) << log;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(lines[i].find(" INFO registering file path=" + want[i]), std::string::npos) << lines[i];
  }
  EXPECT_EQ(LinesWith(log, "could not connect webdavClient").size(), 1u) << log;
  const auto started = LinesWith(log, "Server started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("INFO Server started addr=:" + std::to_string(port_)), std::string::npos);
  // Order: files, then the content server lines, then the start.
  EXPECT_LT(log.find("path=/robots.txt"), log.find("could not connect webdavClient"));
  EXPECT_LT(log.find("could not connect webdavClient"), log.find("file info"));
  EXPECT_LT(log.find("file info"), log.find("Server started"));
}

TEST_F(Site, CleaningRedirectIsLoggedAsReceived) {
  const auto res = testsupport::Request(port_, "GET", "/de//x?a=1");
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.Header("Location"), "/de/x?a=1");
  ASSERT_TRUE(proc_->WaitForStderr("path=/de//x"));
  const auto lines = LinesWith(proc_->Stderr(), " INFO request method=GET path=/de//x duration=");
  EXPECT_EQ(lines.size(), 1u) << proc_->Stderr();
}

TEST_F(Site, StaticFilesAnswerEveryMethod) {
  const struct { const char* method; const char* target; int status; const char* type; } cases[] = {
      {"GET", "/css/output.css", 200, "text/css; charset=utf-8"},
      {"HEAD", "/js/htmx.min.js", 200, "text/javascript; charset=utf-8"},
      {"POST", "/robots.txt", 200, "text/plain; charset=utf-8"},
      {"GET", "/favicon.png", 200, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = testsupport::Request(port_, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=86400");
    EXPECT_FALSE(res.HasHeader("Last-Modified"));
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(res.body, "");
    }
  }
  const auto ranged = testsupport::Request(port_, "GET", "/favicon.png", {"Range: bytes=0-9"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
}

// The embedded files arrive byte for byte as compiled in, in each of their codings, however
// their answers go out: alone on a kept-alive connection, pipelined, closing, over HTTP/1.0, to
// a reader with a small receive buffer that the server meets full; as a range; and HEAD.
TEST_F(Site, EmbeddedFilesArriveWholeInEveryCodingAndWay) {
  auto [tree, err] = web::GetStaticFS();
  ASSERT_FALSE(err) << err.Text();
  struct Asked {
    std::string path, coding;
    std::string_view want;
  };
  std::vector<Asked> asked;
  ASSERT_FALSE(tree.WalkDir(".", [&](std::string_view path, const platform::files::Entry& e, const platform::Error& walk_err) {
    if (walk_err || e.dir) return walk_err;
    asked.push_back({"/" + std::string(path), "", e.data});
    for (const platform::files::Encoding& enc : e.encodings) asked.push_back({"/" + std::string(path), std::string(enc.coding), enc.data});
    return platform::Error();
  }));
  ASSERT_GE(asked.size(), 7u);
  const auto request = [](const Asked& a, std::string_view method = "GET", std::string_view proto = "HTTP/1.1",
                          std::string_view extra = "") {
    return std::string(method) + " " + a.path + " " + std::string(proto) + "\r\nHost: x\r\n" +
           (a.coding.empty() ? std::string() : "Accept-Encoding: " + a.coding + "\r\n") + std::string(extra) + "\r\n";
  };
  const auto check = [](const testsupport::Response& r, const Asked& a, bool head = false) {
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), a.coding);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(a.want.size()));
    EXPECT_TRUE(head ? r.body.empty() : r.body == a.want) << r.body.size() << " bytes";
  };
  for (const Asked& a : asked) {
    SCOPED_TRACE(a.path + " " + a.coding);
    {
      SCOPED_TRACE("kept alive, then three pipelined, then HEAD");
      testsupport::Client client(port_);
      ASSERT_TRUE(client.Send(request(a)));
      check(client.Read(), a);
      ASSERT_TRUE(client.Send(request(a) + request(a) + request(a)));
      for (int i = 0; i < 3; ++i) check(client.Read(), a);
      ASSERT_TRUE(client.Send(request(a, "HEAD")));
      check(client.Read(true), a, true);
    }
    const struct {
      const char* name;
      std::string proto, extra;
    } closing[] = {{"Connection: close", "HTTP/1.1", "Connection: close\r\n"}, {"HTTP/1.0", "HTTP/1.0", ""}};
    for (const auto& c : closing) {
      SCOPED_TRACE(c.name);
      testsupport::Client client(port_);
      ASSERT_TRUE(client.Send(request(a, "GET", c.proto, c.extra)));
      auto r = client.Read();
      check(r, a);
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByServer());
    }
    {
      SCOPED_TRACE("a slow reader");
      testsupport::Client client(port_, {.receive_buffer = 4096});
      ASSERT_TRUE(client.Send(request(a) + request(a)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server finds the socket full
      check(client.Read(), a);
      check(client.Read(), a);
    }
    if (a.coding.empty() && a.want.size() > 100) {
      SCOPED_TRACE("a range");
      testsupport::Client client(port_);
      ASSERT_TRUE(client.Send(request(a, "GET", "HTTP/1.1", "Range: bytes=100-\r\n")));
      auto r = client.Read();
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 206);
      EXPECT_TRUE(r.body == a.want.substr(100));
    }
  }
}

TEST_F(Site, OversizedHeaderGets431AndServingGoesOn) {
  const std::string big(2 << 20, 'a');
  const auto res = testsupport::Request(port_, "GET", "/robots.txt", {"X-Big: " + big});
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(testsupport::Request(port_, "GET", "/robots.txt").status, 200);
}

TEST_F(Site, StalledClientIsCutAtTheReadLimitWhileOthersAreServed) {
  const int fd = testsupport::Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string half = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::Request(port_, "GET", "/robots.txt").status, 200);
  // Keep trickling bytes: an absolute deadline must still end the connection.
  char c;
  ssize_t n = 1;
  while (n > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    ::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 1;
  }
  const auto held = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_LT(held, std::chrono::seconds(15)) << "the read limit is 10 s";
  EXPECT_GE(held, std::chrono::seconds(9));
}

TEST(Startup, PortTable) {
  const int free_port = testsupport::FreePort();
  const struct { std::string value; std::string addr; } cases[] = {
      {"+" + std::to_string(free_port), ":" + std::to_string(free_port)},
  };
  for (const auto& c : cases) {
    Process proc(kSite, Env(c.value));
    ASSERT_TRUE(proc.WaitForStderr("Server started"));
    EXPECT_EQ(LinesWith(proc.Stderr(), "Server started addr=" + c.addr).size(), 1u) << proc.Stderr();
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = testsupport::Request(free_port, "GET", "/robots.txt").status == 200;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered);
  }
}

TEST(Startup, ListenerFailureExitsWithStatus1) {
  // Hold a port so that the server cannot have it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  for (const std::string& value : {busy, std::string("70000"), std::string("-1")}) {
    SCOPED_TRACE(value);
    Process proc(kSite, Env(value));
    EXPECT_EQ(proc.Wait(), 1);
    const std::string log = proc.Stderr();
    EXPECT_EQ(LinesWith(log, "INFO Server started addr=:" + value).size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "ERROR Server failed to start error=").size(), 1u) << log;
    EXPECT_LT(log.find("Server started"), log.find("Server failed to start"));
  }
  ::close(fd);
}

}  // namespace
