// Holds a crowd of idle kept-alive connections to a server on loopback, so that the benchmark
// can measure what idle connections cost the server while other load runs beside them.
//
//   bench_idle_clients HOST PORT N HOLD_SECONDS
//
// Opens N connections to HOST:PORT (an IPv4 address), sends one complete keep-alive request for
// the stylesheet on each and reads the whole answer, so that every connection waits between
// requests (rather than inside a half-sent one, which the server's read limit would cut).
// Prints "ready OPEN" once every connection is idle or has failed, holds them for HOLD_SECONDS
// sending nothing, then prints "open OPEN lost LOST": an idle connection the server closed is
// lost. One thread with epoll; the descriptor limit is raised to the hard limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Connections being opened at once: well below the server's listen backlog.
constexpr int kInFlight = 256;
// A server that cannot take the crowd (no thread, no descriptor left) must not hang the run.
constexpr std::chrono::seconds kOpenLimit(60);

enum class Phase { kConnecting, kReading, kIdle, kClosed };

struct Conn {
  int fd = -1;
  Phase phase = Phase::kConnecting;
  std::string head;          // the answer's head, until it is complete
  long long body_left = -1;  // body bytes still to come once the head is complete
};

struct Crowd {
  std::string request;
  sockaddr_in addr{};
  int epoll_fd = -1;
  std::vector<Conn> conns;
  std::size_t next = 0;  // the next connection to open
  int opening = 0, idle = 0, failed = 0, lost = 0;
  std::string first_failure;

  void Close(Conn& c) {
    close(c.fd);  // also takes it out of the epoll set
    c.fd = -1;
    c.phase = Phase::kClosed;
  }

  void Fail(Conn& c, const std::string& why) {
    if (first_failure.empty()) first_failure = why;
    ++failed;
    --opening;
    Close(c);
  }

  void OpenMore() {
    while (opening < kInFlight && next < conns.size()) {
      Conn& c = conns[next];
      const auto index = static_cast<std::uint32_t>(next++);
      ++opening;
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        Fail(c, std::string("socket: ") + std::strerror(errno));
        continue;
      }
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        Fail(c, std::string("connect: ") + std::strerror(errno));
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u32 = index;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }

  // Connected: the whole request goes out at once (it is far smaller than a socket buffer).
  void Connected(Conn& c, std::uint32_t index) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(c, std::string("connect: ") + std::strerror(err));
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return Fail(c, std::string("send: ") + std::strerror(errno));
    }
    c.phase = Phase::kReading;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = index;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Reads the answer up to its last body byte; a 200 with a Content-Length is all the
  // stylesheet ever gets.
  void Read(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Fail(c, n == 0 ? "closed before the answer ended" : std::string("recv: ") + std::strerror(errno));
      long long body = n;
      if (c.body_left < 0) {
        c.head.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (c.head.compare(0, 13, "HTTP/1.1 200 ") != 0) return Fail(c, "answer: " + c.head.substr(0, c.head.find('\r')));
        c.body_left = ContentLength(c.head.substr(0, end + 2));
        if (c.body_left < 0) return Fail(c, "answer without a Content-Length");
        body = static_cast<long long>(c.head.size() - end - 4);
        std::string().swap(c.head);
      }
      c.body_left -= body;
      if (c.body_left < 0) return Fail(c, "more bytes than the answer's Content-Length");
      if (c.body_left == 0) {
        c.phase = Phase::kIdle;
        --opening;
        ++idle;
        return;
      }
    }
  }

  static long long ContentLength(const std::string& head) {
    static constexpr char kName[] = "\r\ncontent-length:";
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) == 0) {
        return std::strtoll(head.c_str() + at + sizeof kName - 1, nullptr, 10);
      }
    }
    return -1;
  }

  // An idle connection hears nothing until the server closes it.
  void Watch(Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      --idle;
      ++lost;
      return Close(c);
    }
  }

  void Handle(std::uint32_t index) {
    Conn& c = conns[index];
    switch (c.phase) {
      case Phase::kConnecting: return Connected(c, index);
      case Phase::kReading: return Read(c);
      case Phase::kIdle: return Watch(c);
      case Phase::kClosed: return;
    }
  }

  // Serves events until the deadline, or earlier once `done` holds.
  template <typename Done>
  void Run(Clock::time_point deadline, Done done) {
    epoll_event events[1024];
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      const int n = epoll_wait(epoll_fd, events, 1024, static_cast<int>(left));
      for (int i = 0; i < n; ++i) Handle(events[i].data.u32);
      OpenMore();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT N HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Crowd crowd;
  crowd.request = std::string("GET /css/output.css HTTP/1.1\r\nHost: ") + argv[1] + "\r\n\r\n";
  crowd.addr.sin_family = AF_INET;
  crowd.addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &crowd.addr.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  crowd.conns.resize(static_cast<std::size_t>(std::max(0, std::atoi(argv[3]))));
  const std::chrono::seconds hold(std::atoi(argv[4]));
  crowd.epoll_fd = epoll_create1(EPOLL_CLOEXEC);

  crowd.OpenMore();
  crowd.Run(Clock::now() + kOpenLimit, [&] { return crowd.opening == 0 && crowd.next == crowd.conns.size(); });
  for (Conn& c : crowd.conns) {
    if (c.phase == Phase::kConnecting || c.phase == Phase::kReading) crowd.Fail(c, "not idle within the time limit");
  }
  if (crowd.next < crowd.conns.size()) {
    crowd.failed += static_cast<int>(crowd.conns.size() - crowd.next);
    if (crowd.first_failure.empty()) crowd.first_failure = "not opened within the time limit";
  }
  if (crowd.failed > 0) {
    std::fprintf(stderr, "%d of %zu connections failed to open (first: %s)\n", crowd.failed, crowd.conns.size(),
                 crowd.first_failure.c_str());
  }
  std::printf("ready %d\n", crowd.idle);
  std::fflush(stdout);

  crowd.Run(Clock::now() + hold, [] { return false; });
  std::printf("open %d lost %d\n", crowd.idle, crowd.lost);
  // Reset rather than close: thousands of sockets in TIME_WAIT would hold their ports for a
  // minute, and a server started on one of them afterwards could not bind it.
  const linger reset{1, 0};
  for (Conn& c : crowd.conns) {
    if (c.fd >= 0) setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return 0;
}
