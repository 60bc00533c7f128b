// The content server failing in every way while the real binary serves: down at start-up,
// killed in the middle of listings, answering 5xx, garbage or a 50 MB body, or going silent;
// and a certificate from an authority the site was not told to trust. Each page request
// fails cleanly (500) or succeeds, statics and redirects keep working, descriptors and threads
// go back to their level, and pages work again once the server is back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/fault/support.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;

constexpr const char* kPassword = "fault-secret-pw";
constexpr const char* kCollection = "/remote.php/dav/files/test/website/";

void WriteContent(const webdavtest::Apache& dav) {
  dav.WriteFile("reisen/index.md", "# Reisen\n");
  dav.WriteFile("reisen/index.en.md", "# Travel\n");
  dav.WriteFile("reisen/cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
  for (int i = 0; i < 20; ++i) {
    const std::string d = "seite" + std::to_string(i);
    dav.WriteFile(d + "/index.md", "# Seite " + std::to_string(i) + "\n");
    dav.WriteFile(d + "/bild.jpg", "jpeg");
  }
}

std::map<std::string, std::string> SiteEnv(int port, const std::string& origin, const std::string& ca) {
  return {{"PORT", std::to_string(port)}, {"CONTENT_ORIGIN", origin}, {"CONTENT_CA_FILE", ca}, {"TEST_PW", kPassword}};
}

// Statics and redirects never depend on the content server.
void ExpectSiteOwnRoutes(int port) {
  EXPECT_EQ(Request(port, "GET", "/css/output.css").status, 200);
  EXPECT_EQ(Request(port, "GET", "/robots.txt").status, 200);
  EXPECT_EQ(Request(port, "GET", "/reisen").status, 302);
}

// A scripted content server over TLS with the fixture's certificate, for the faults a real
// server will not produce on demand. One thread per connection; every answer closes.
class Double {
 public:
  enum class Mode { kGood, k5xx, kGarbage, kHuge, kSilent };

  Double(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = testsupport::ListenLoopback(port_, 512);
    ok_ = ok_ && listener_ >= 0;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Double() {
    stop_ = true;
    accepter_.join();
    Cut();
    for (auto& t : conns_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  bool Ok() const { return ok_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void SetMode(Mode m) { mode_ = m; }
  int Accepted() const { return accepted_; }
  // Ends every connection the double holds (the silent ones above all).
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    const Mode mode = mode_;
    if (mode == Mode::kSilent) {
      // Accepts and sends nothing, not even its half of the handshake, until cut.
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      Forget(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      Answer(ssl, mode, req);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    Forget(fd);
  }

  static void Send(SSL* ssl, const std::string& s) { SSL_write(ssl, s.data(), static_cast<int>(s.size())); }

  static void Answer(SSL* ssl, Mode mode, const std::string& req) {
    switch (mode) {
      case Mode::k5xx:
        Send(ssl, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      case Mode::kGarbage:
        Send(ssl, "\x00\x7f\xfe garbage \r\n\x01\x02 not an answer\r\n\r\n<<<>>>"s);
        return;
      case Mode::kHuge: {
        // A 50 MB multistatus that never closes its first element.
        constexpr size_t kTotal = 50u << 20;
        Send(ssl, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(kTotal) + "\r\nConnection: close\r\n\r\n");
        std::string chunk = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>";
        chunk.resize(64 * 1024, 'x');
        for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          if (SSL_write(ssl, chunk.data(), static_cast<int>(std::min(chunk.size(), kTotal - sent))) <= 0) return;
          chunk.assign(chunk.size(), 'x');
        }
        return;
      }
      case Mode::kGood: {
        // The collection with no page folders: the probe and the listing succeed.
        if (req.rfind("OPTIONS", 0) == 0) {
          Send(ssl, "HTTP/1.1 200 OK\r\nDAV: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          return;
        }
        const std::string body = std::string("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>") +
                                 kCollection +
                                 "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                                 "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        Send(ssl, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      case Mode::kSilent:
        return;
    }
  }

  void Forget(int fd) {
    std::lock_guard lock(mu_);
    std::erase(held_, fd);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::k5xx};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// Runs `f` on `n` threads at once and waits for them.
template <class F>
void Concurrently(int n, F f) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(f);
  for (auto& t : threads) t.join();
}

class ContentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    dav_ = std::make_unique<webdavtest::Apache>(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    WriteContent(*dav_);
  }
  // The fixture's own server certificate and key, signed by the CA the site is told to trust.
  std::string Conf(const std::string& name) const {
    return (std::filesystem::path(dav_->CAFile()).parent_path() / "conf" / name).string();
  }
  std::unique_ptr<webdavtest::Apache> dav_;
};

TEST_F(ContentFaults, DownAtStartThenBackWithoutRestart) {
  ASSERT_TRUE(dav_->Stop());
  const int port = testsupport::FreePort();
  Process site(faulttest::kBinary, SiteEnv(port, dav_->Origin(), dav_->CAFile()));
  ASSERT_TRUE(testsupport::WaitServing(site, port)) << site.Stderr();
  EXPECT_EQ(LinesWith(site.Stderr(), "ERROR could not connect webdavClient").size(), 1u);
  EXPECT_EQ(Request(port, "GET", "/de/").status, 500);
  EXPECT_EQ(Request(port, "GET", "/de/reisen").status, 500);
  ExpectSiteOwnRoutes(port);
  const int fds = faulttest::FdCount(site.Pid());

  ASSERT_TRUE(dav_->Start()) << dav_->Failure();
  EXPECT_EQ(Request(port, "GET", "/de/").status, 200);
  EXPECT_EQ(Request(port, "GET", "/en/reisen").status, 200);
  // Pooled connections to the content server may stay open; nothing beyond a few.
  EXPECT_LE(faulttest::SettleTo([&] { return static_cast<long>(faulttest::FdCount(site.Pid())); }, fds + 4), fds + 4);
}

TEST_F(ContentFaults, KilledInTheMiddleOfListings) {
  const int port = testsupport::FreePort();
  Process site(faulttest::kBinary, SiteEnv(port, dav_->Origin(), dav_->CAFile()));
  ASSERT_TRUE(testsupport::WaitServing(site, port)) << site.Stderr();
  // The content server client pools one handle per concurrent request: fill the pool to the
  // load's width first, so that what remains afterwards is a leak and not the pool.
  Concurrently(8, [&] { EXPECT_EQ(Request(port, "GET", "/de/").status, 200); });
  const long threads_before = faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, 1, 3s);
  const long fds_before = faulttest::FdCount(site.Pid());
  const std::string fds_before_text = faulttest::FdTargets(site.Pid());

  // Home pages (21 folder listings each) from several clients while the server is killed.
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        const int s = Request(port, "GET", "/de/", {}).status;
        (s == 200 ? ok : s == 500 ? failed : other)++;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(dav_->Stop());
  std::this_thread::sleep_for(500ms);
  ExpectSiteOwnRoutes(port);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(other, 0) << "answers other than 200 and 500";
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
  std::printf("killed mid-listing: %d pages 200, %d pages 500, %d other\n", ok.load(), failed.load(), other.load());

  EXPECT_LE(faulttest::SettleTo([&] { return static_cast<long>(faulttest::FdCount(site.Pid())); }, fds_before), fds_before)
      << fds_before_text << "\n" << faulttest::FdTargets(site.Pid());
  EXPECT_LE(faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, threads_before), threads_before);
  ASSERT_TRUE(dav_->Start()) << dav_->Failure();
  EXPECT_EQ(Request(port, "GET", "/de/").status, 200);
  EXPECT_EQ(Request(port, "GET", "/de/reisen").status, 200);
}

TEST_F(ContentFaults, ScriptedFaultsFailPagesCleanlyAndLeakNothing) {
  Double dbl(Conf("server.pem"), Conf("server.key"));
  ASSERT_TRUE(dbl.Ok());
  const int port = testsupport::FreePort();
  Process site(faulttest::kBinary, SiteEnv(port, dbl.Origin(), dav_->CAFile()));
  ASSERT_TRUE(testsupport::WaitServing(site, port)) << site.Stderr();
  // Started against 5xx: the probe failed, once.
  EXPECT_EQ(LinesWith(site.Stderr(), "ERROR could not connect webdavClient").size(), 1u) << site.Stderr();
  Concurrently(8, [&] { EXPECT_EQ(Request(port, "GET", "/de/").status, 500); });
  const long fds = faulttest::FdCount(site.Pid());
  // Connection threads end a little after their answers.
  const long threads = faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, 1, 3s);

  const struct {
    const char* name;
    Double::Mode mode;
  } faults[] = {{"5xx", Double::Mode::k5xx}, {"garbage", Double::Mode::kGarbage}, {"50 MB body", Double::Mode::kHuge}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    dbl.SetMode(f.mode);
    const long rss = faulttest::StatusField(site.Pid(), "VmRSS");
    for (const char* target : {"/de/", "/en/reisen", "/de/seite1"}) {
      const testsupport::Response r = Request(port, "GET", target);
      const int s = r.status;
      EXPECT_EQ(r.body.find(kPassword), std::string::npos);
      EXPECT_TRUE(s == 500 || (f.mode == Double::Mode::kHuge && s == 200)) << target << " " << s;
    }
    ExpectSiteOwnRoutes(port);
    const long rss_after = faulttest::StatusField(site.Pid(), "VmRSS");
    std::printf("fault %s: RSS %ld -> %ld KiB\n", f.name, rss, rss_after);
    if (faulttest::kRssMeaningful) {
      EXPECT_LT(rss_after - rss, 48 * 1024) << "a 50 MB body must not be held whole";
    }
    EXPECT_LE(faulttest::SettleTo([&] { return static_cast<long>(faulttest::FdCount(site.Pid())); }, fds), fds);
    EXPECT_LE(faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, threads), threads);
  }

  // Silent: page requests hang on it; once it is cut off they end with 500, and the threads
  // and descriptors they held are given back. The first round also fills the client's handle
  // pool to eight requests at once (a socket pair each); the second must end where it did.
  dbl.SetMode(Double::Mode::kSilent);
  const auto silent_round = [&](long level) {
    std::vector<std::thread> waiting;
    std::atomic<int> five_hundreds{0};
    for (int i = 0; i < 8; ++i) {
      waiting.emplace_back([&] { five_hundreds += Request(port, "GET", "/de/", {}).status == 500; });
    }
    std::this_thread::sleep_for(1500ms);
    ExpectSiteOwnRoutes(port);
    const long held = faulttest::StatusField(site.Pid(), "Threads");
    EXPECT_GE(held, level + 8) << "the page requests should be waiting on the silent server";
    dbl.Cut();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(five_hundreds, 8);
    return held;
  };
  silent_round(threads);
  const long threads_pool = faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, 1, 3s);
  const long fds_pool = faulttest::SettleTo([&] { return static_cast<long>(faulttest::FdCount(site.Pid())); }, 0, 3s);
  const std::string fds_text = faulttest::FdTargets(site.Pid());
  const long held_threads = silent_round(threads_pool);
  const long threads_after = faulttest::SettleTo([&] { return faulttest::StatusField(site.Pid(), "Threads"); }, threads_pool);
  const long fds_after = faulttest::SettleTo([&] { return static_cast<long>(faulttest::FdCount(site.Pid())); }, fds_pool);
  EXPECT_LE(threads_after, threads_pool);
  EXPECT_LE(fds_after, fds_pool) << fds_text << "\n" << faulttest::FdTargets(site.Pid());
  std::printf("silent server: threads %ld -> %ld (held) -> %ld, fds %ld -> %ld\n", threads_pool, held_threads,
              threads_after, fds_pool, fds_after);

  // Back to a good server: pages work again without a restart.
  dbl.SetMode(Double::Mode::kGood);
  EXPECT_EQ(Request(port, "GET", "/de/").status, 200);
  EXPECT_EQ(Request(port, "GET", "/en/").status, 200);
}

TEST_F(ContentFaults, UnrelatedAuthorityIsRefusedWithoutFallback) {
  // A CA of its own that never signed the content server's certificate.
  char tmpl[] = "/tmp/fault-ca-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=unrelated CA' -keyout " + dir +
                          "/ca.key -out " + dir + "/ca.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const int port = testsupport::FreePort();
  {
    Process site(faulttest::kBinary, SiteEnv(port, dav_->Origin(), dir + "/ca.pem"));
    ASSERT_TRUE(testsupport::WaitServing(site, port)) << site.Stderr();
    EXPECT_EQ(LinesWith(site.Stderr(), "ERROR could not connect webdavClient").size(), 1u) << site.Stderr();
    EXPECT_EQ(Request(port, "GET", "/de/").status, 500);
    EXPECT_EQ(Request(port, "GET", "/de/reisen").status, 500);
    ExpectSiteOwnRoutes(port);
    // Not one request reached the content server's handlers: every handshake failed.
    EXPECT_EQ(dav_->AccessLog().size(), 0u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
