// Slow and idle clients against the site's real handler chain, served in process by the real
// HTTP server with short limits: trickling clients are cut at the read limit while others are
// served, idle kept-alive connections close at the idle limit, and a client that stops
// reading is cut at the write limit.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/server/server.hpp"
#include "internal/settings/settings.hpp"
#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "tests/fault/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRead = 2000ms;
constexpr auto kWrite = 2000ms;
constexpr auto kIdle = 1000ms;

class SlowClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    faulttest::RaiseFdLimit(8192);
    // The page routes need a content server; one where nothing listens fails them fast.
    static settings::Settings s = settings::Load([](const char*) { return std::nullopt; });
    s.content_origin = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
    platform::log::SetSink([](std::string_view) {});
    platform::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = server::Server{s}.RegisterRoutes();
    o.read_timeout = kRead;
    o.write_timeout = kWrite;
    o.idle_timeout = kIdle;
    server_ = new platform::http::Server(std::move(o));
    ASSERT_FALSE(server_->Listen());
    serving_ = new std::thread([] { server_->Serve(); });
  }
  static void TearDownTestSuite() {
    server_->Close();
    serving_->join();
    delete serving_;
    delete server_;
    platform::log::SetSink(nullptr);
  }
  static int Port() { return server_->Port(); }

  static platform::http::Server* server_;
  static std::thread* serving_;
};

platform::http::Server* SlowClients::server_ = nullptr;
std::thread* SlowClients::serving_ = nullptr;

// Whether the server has ended the connection: end of stream or a reset, not merely no data.
bool ClosedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST_F(SlowClients, FiveHundredTricklersAreCutAtTheReadLimitWhileOthersAreServed) {
  constexpr int kClients = 500;
  const long threads_before = faulttest::StatusField(::getpid(), "Threads");
  const int fds_before = faulttest::FdCount(::getpid());

  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    const int fd = testsupport::Connect(Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    const std::string head = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // Each keeps sending a header line now and then, so only the absolute limit can end it.
  std::atomic<bool> stop{false};
  std::atomic<int> cut_so_far{0};
  // Written by the trickling thread only; read after it has been joined.
  std::vector<Clock::duration> cut_after(kClients, Clock::duration::max());
  std::thread trickle([&] {
    while (!stop.load()) {
      for (int i = 0; i < kClients; ++i) {
        if (cut_after[i] != Clock::duration::max()) continue;
        if (ClosedByPeer(fds[i]) || ::send(fds[i], "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0) {
          cut_after[i] = Clock::now() - start;
          ++cut_so_far;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Normal clients meanwhile: statics, a redirect and a page (500: no content server).
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    served += testsupport::Request(Port(), "GET", "/css/output.css").status == 200;
    served += testsupport::Request(Port(), "GET", "/reisen").status == 302;
    served += testsupport::Request(Port(), "GET", "/de/reisen").status == 500;
  }
  EXPECT_EQ(served, 60);

  // A limit that each trickled line pushed back would never cut them, so a wide window still
  // tells the absolute limit apart while leaving room for a loaded machine.
  constexpr auto kWindow = 15s;
  const auto deadline = start + kRead + kWindow;
  while (Clock::now() < deadline && cut_so_far < kClients) std::this_thread::sleep_for(100ms);
  stop = true;
  trickle.join();
  int cut = 0;
  Clock::duration earliest = Clock::duration::max(), latest{};
  for (auto d : cut_after) {
    if (d == Clock::duration::max()) continue;
    ++cut;
    earliest = std::min(earliest, d);
    latest = std::max(latest, d);
  }
  // Cut by the read limit: all of them within the window, none before the limit (less the time
  // the connects took).
  EXPECT_EQ(cut, kClients);
  EXPECT_GE(earliest, kRead - 500ms);
  for (int fd : fds) ::close(fd);

  // Every connection thread and descriptor is given back.
  const long threads_after = faulttest::SettleTo([] { return faulttest::StatusField(::getpid(), "Threads"); }, threads_before);
  const long fds_after = faulttest::SettleTo([] { return static_cast<long>(faulttest::FdCount(::getpid())); }, fds_before);
  EXPECT_LE(threads_after, threads_before);
  EXPECT_LE(fds_after, fds_before);
  std::printf("tricklers: %d cut between %lld and %lld ms; threads %ld -> %ld, fds %d -> %ld\n", cut,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(earliest).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()),
              threads_before, threads_after, fds_before, fds_after);
}

TEST_F(SlowClients, IdleKeptAliveConnectionClosesAtTheIdleLimit) {
  const int fd = testsupport::Connect(Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The answer, then silence from both sides until the server closes.
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
  const auto answered = Clock::now();
  for (;;) {
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "still open 10 s after the answer";
    n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  const auto held = Clock::now() - answered;
  ::close(fd);
  EXPECT_GE(held, kIdle - 200ms);
  EXPECT_LE(held, kIdle + 3s);
}

TEST_F(SlowClients, ClientThatStopsReadingIsCutAtTheWriteLimit) {
  const int fd = testsupport::Connect(Port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Far more answer bytes than the socket buffers hold, and then no reading at all.
  const testsupport::Response one = testsupport::Request(Port(), "GET", "/js/htmx.min.js");
  ASSERT_EQ(one.status, 200);
  constexpr int kRequests = 400;
  std::string reqs;
  for (int i = 0; i < kRequests; ++i) reqs += "GET /js/htmx.min.js HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reqs.size()));
  std::this_thread::sleep_for(kWrite + 2s);
  // Others are served meanwhile.
  EXPECT_EQ(testsupport::Request(Port(), "GET", "/robots.txt").status, 200);

  // Reading now finds the bytes that made it into the buffers, then the end.
  size_t total = 0;
  bool ended = false;
  char buf[65536];
  const auto until = Clock::now() + 10s;
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < until && ::poll(&p, 1, 3000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
      break;
    }
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "the server kept the connection after its write limit";
  EXPECT_LT(total, one.body.size() * kRequests);
  std::printf("non-reader: cut after %zu of %zu answer bytes\n", total, one.body.size() * kRequests);
}

}  // namespace
