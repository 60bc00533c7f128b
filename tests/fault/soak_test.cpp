// Load and soak, loopback only: 256 kept-alive connections of mixed requests (statics,
// redirects, home, pages) for 60 s against the real binary and a real Apache WebDAV content
// server. No request may fail; descriptors and memory stay flat after the warm-up, beside the
// kept connections to the content server, which grow with the most page requests that ever
// waited at once, never beyond one per client connection.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tests/fault/support.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "soak-secret-pw";
constexpr int kConnections = 256;
// The warm-up is part of this time, so growth is measured over the remaining 50 s.
constexpr auto kDuration = 60s;
constexpr auto kWarmUp = 10s;

struct Target {
  const char* path;
  int status;
  int weight;
};
// The weights add up to 100, so each reads as a percentage: 30 of 100 requests go to home and
// content pages, the rest to statics and the redirect.
constexpr Target kTargets[] = {
    {"/css/output.css", 200, 30}, {"/robots.txt", 200, 10}, {"/favicon.png", 200, 10},
    {"/reisen", 302, 20},         {"/de/", 200, 10},        {"/en/", 200, 5},
    {"/de/reisen", 200, 10},      {"/en/garten", 200, 5},
};

// One kept-alive connection that sends a request and reads its whole answer.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { Drop(); }

  // The status, or 0 when the exchange failed.
  int Exchange(const std::string& path, bool* closed) {
    // Connects on first use and again after Drop(), so one failed exchange does not stop the
    // worker. `closed` is written only once a whole head has been read, which is why the caller
    // presets it to false.
    if (fd_ < 0 && (fd_ = testsupport::Connect(port_)) < 0) return 0;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return Fail();
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return Fail();
    }
    // Keeps the CRLF that ends the last header line, so the searches below, which need a CRLF on
    // both sides, also match a header in last place. The erase then removes the blank line too and
    // leaves buf_ at the first body byte.
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0) return Fail();
    const int status = std::atoi(head.c_str() + 9);
    const std::string lower = Lower(head);
    *closed = lower.find("\r\nconnection: close\r\n") != std::string::npos;
    if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      // 18 is the length of the searched text, CRLF and the space included, so parsing starts at
      // the first digit.
      const size_t n = std::strtoull(lower.c_str() + cl + 18, nullptr, 10);
      while (buf_.size() < n) {
        if (!More()) return Fail();
      }
      buf_.erase(0, n);
    } else if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!More()) return Fail();
        }
        // strtoull stops at the CR. For a chunk line "1a", eol is 2 and n is 26, so 2 + 2 + 26 + 2
        // = 32 bytes must be buffered before the chunk is dropped. The last chunk, "0" and an
        // empty line, takes 5 bytes and ends the loop; trailers are not handled.
        const size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) {
          if (!More()) return Fail();
        }
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    // Only after the body has been consumed, because Drop() also empties buf_.
    if (*closed) Drop();
    return status;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool More() {
    pollfd p{fd_, POLLIN, 0};
    // The 35 s limit applies to each wait for data, not to the whole answer. A timeout, an end of
    // stream and an error all return false.
    if (::poll(&p, 1, 35000) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // 0 matches no status in kTargets, so the caller counts it as a failure.
  int Fail() {
    Drop();
    return 0;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    buf_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string buf_;
};

TEST(Soak, MixedLoadOnKeptAliveConnectionsStaysFlat) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  faulttest::RaiseFdLimit(8192);
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  dav.WriteFile("reisen/index.md", "# Reisen\n");
  dav.WriteFile("reisen/index.en.md", "# Travel\n");
  dav.WriteFile("reisen/cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
  dav.WriteFile("garten/index.md", "# Im Garten\n");
  dav.WriteFile("garten/bild.jpg", "jpeg");
  dav.WriteFile("kaputt/notes.txt", "no content file");

  const int port = testsupport::FreePort();
  testsupport::Process site(faulttest::kBinary, {{"PORT", std::to_string(port)},
                                                 {"CONTENT_ORIGIN", dav.Origin()},
                                                 {"CONTENT_CA_FILE", dav.CAFile()},
                                                 {"TEST_PW", kPassword}});
  ASSERT_TRUE(testsupport::WaitServing(site, port)) << site.Stderr();

  std::vector<int> weights;
  for (const auto& t : kTargets) weights.push_back(t.weight);
  std::atomic<long> requests{0}, failures{0};
  std::atomic<bool> stop{false};
  std::mutex first_failure_mu;
  std::string first_failure;
  std::vector<std::thread> load;
  for (int i = 0; i < kConnections; ++i) {
    load.emplace_back([&, i] {
      // Seeding with the index gives each connection its own request sequence, the same on every
      // run; only the timing varies.
      std::mt19937 rng(static_cast<unsigned>(i));
      std::discrete_distribution<int> pick(weights.begin(), weights.end());
      Conn conn(port);
      while (!stop) {
        const Target& t = kTargets[pick(rng)];
        bool closed = false;
        const int s = conn.Exchange(t.path, &closed);
        ++requests;
        if (s != t.status) {
          ++failures;
          // The mutex guards the text alone, and only the first failure is kept; the worker
          // carries on with its next request.
          std::lock_guard lock(first_failure_mu);
          if (first_failure.empty()) first_failure = std::string(t.path) + " -> " + std::to_string(s);
        }
      }
    });
  }
  const pid_t pid = site.Pid();
  std::this_thread::sleep_for(kWarmUp);
  const int content_warm = faulttest::SocketsTo(pid, dav.Port());
  const long fds_warm = faulttest::FdCount(pid), rss_warm = faulttest::StatusField(pid, "VmRSS");
  long fds_peak = fds_warm, rss_peak = rss_warm;
  const auto end = Clock::now() + (kDuration - kWarmUp);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    // The peaks are only printed; the checks below compare the end with the warm-up.
    fds_peak = std::max<long>(fds_peak, faulttest::FdCount(pid));
    rss_peak = std::max(rss_peak, faulttest::StatusField(pid, "VmRSS"));
  }
  // Sampled before `stop` is set, so the load's own connections weigh on both samples alike.
  const int content_end = faulttest::SocketsTo(pid, dav.Port());
  const long fds_end = faulttest::FdCount(pid), rss_end = faulttest::StatusField(pid, "VmRSS");
  stop = true;
  // The joins must come before first_failure is read without its lock. An ASSERT between the
  // launch and here would return with joinable threads, whose destruction terminates the process.
  for (auto& t : load) t.join();

  std::printf("soak: %ld requests over %lld s on %d connections, %ld failed%s%s\n", requests.load(),
              static_cast<long long>(kDuration.count()), kConnections, failures.load(),
              first_failure.empty() ? "" : ", first: ", first_failure.c_str());
  std::printf("soak: fds after warm-up %ld, peak %ld, at the end %ld (growth %ld); connections to the content server %d, "
              "then %d\n", fds_warm, fds_peak, fds_end, fds_end - fds_warm, content_warm, content_end);
  std::printf("soak: RSS after warm-up %ld KiB, peak %ld KiB, at the end %ld KiB (growth %ld KiB)\n", rss_warm, rss_peak,
              rss_end, rss_end - rss_warm);
  // Without a minimum, a run that hardly sent anything would pass the zero-failure check.
  EXPECT_GT(requests, 1000);
  EXPECT_EQ(failures, 0) << first_failure;
  // A kept connection to the content server comes with the client library's wake-up pair.
  EXPECT_LT(fds_end - fds_warm, 32 + 3 * std::max(0, content_end - content_warm));
  EXPECT_LE(content_end, kConnections);
  if (faulttest::kRssMeaningful) {
    // VmRSS is in KiB, so the bound is 64 MiB.
    EXPECT_LT(rss_end - rss_warm, 64 * 1024);
  }
}

}  // namespace
