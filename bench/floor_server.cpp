// The floor of an answer on this machine: a server that does nothing but receive, and send a
// prebuilt answer (a fixed head and FILE's bytes) for every request that came, on one thread
// with level-triggered epoll, no parsing beyond finding header ends, no log. Against it the
// site's and nginx's figures show what their own work costs:
//   bench_floor_server PORT FILE [MODE]
// MODE says how the answer's bytes reach the socket:
//   write     (the default) one gathered send of head and body, both copied into the socket;
//   sendfile  the head sent with MSG_MORE, then the body by sendfile from a memfd holding it;
//   region    one sendfile of a region of a memfd holding head and body together. The head's
//             Date changes each second, so each second gets a fresh region at a new offset, and
//             regions older than a few seconds are given back with FALLOC_FL_PUNCH_HOLE: pages
//             that sockets still hold keep their bytes, so nothing in flight is overwritten.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

enum class Mode { write, sendfile, region };

std::string Head(std::size_t bodySize, std::time_t when) {
  char date[64];
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\nContent-Type: text/css; "
         "charset=utf-8\r\nVary: Accept-Encoding\r\nAccept-Ranges: bytes\r\nContent-Length: " +
         std::to_string(bodySize) + "\r\nDate: " + date + "\r\n\r\n";
}

bool WriteAll(int fd, const std::string& bytes, off_t at) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The regions of the memfd in region mode: one per second, each at a page-aligned offset after
// the last, the oldest punched out once more than kKept are held.
class Regions {
 public:
  Regions(int fd, const std::string& body) : fd_(fd), body_(body) {}

  // The region of this second's answer; a new second writes a new one.
  bool Current(std::time_t now, off_t& at, std::size_t& size) {
    if (held_.empty() || held_.back().second != now) {
      const std::string answer = Head(body_.size(), now) + body_;
      const long page = ::sysconf(_SC_PAGESIZE);
      const off_t start = next_;
      if (!WriteAll(fd_, answer, start)) return false;
      next_ = start + static_cast<off_t>((answer.size() + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                                         static_cast<std::size_t>(page));
      held_.push_back({{start, answer.size()}, now});
      while (held_.size() > kKept) {
        const auto& old = held_.front().first;
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old.first, static_cast<off_t>(old.second));
        held_.pop_front();
      }
    }
    at = held_.back().first.first;
    size = held_.back().first.second;
    return true;
  }

 private:
  static constexpr std::size_t kKept = 4;
  int fd_;
  const std::string& body_;
  off_t next_ = 0;
  std::deque<std::pair<std::pair<off_t, std::size_t>, std::time_t>> held_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT FILE [write|sendfile|region]\n", argv[0]);
    return 2;
  }
  Mode mode = Mode::write;
  if (argc == 4) {
    const std::string_view m = argv[3];
    if (m == "sendfile") {
      mode = Mode::sendfile;
    } else if (m == "region") {
      mode = Mode::region;
    } else if (m != "write") {
      std::fprintf(stderr, "unknown mode %s\n", argv[3]);
      return 2;
    }
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string head = Head(body.size(), 1797854400);  // Mon, 21 Dec 2026 12:00:00 GMT

  // sendfile has no MSG_NOSIGNAL: a client gone away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  const int mem = ::memfd_create("floor", MFD_CLOEXEC);
  if (mem < 0) {
    std::perror("memfd_create");
    return 1;
  }
  if (mode == Mode::sendfile && !WriteAll(mem, body, 0)) {
    std::perror("pwrite");
    return 1;
  }
  Regions regions(mem, body);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  epoll_event events[256];
  static char buf[65536];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got == 0 || errno != EAGAIN) ::close(fd);
        continue;
      }
      // One answer per header end that came; a client of this benchmark never splits one.
      const std::string_view text(buf, static_cast<std::size_t>(got));
      for (std::size_t at = text.find("\r\n\r\n"); at != std::string_view::npos; at = text.find("\r\n\r\n", at + 4)) {
        if (mode == Mode::write) {
          iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
          msghdr msg{};
          msg.msg_iov = iov;
          msg.msg_iovlen = 2;
          ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        } else if (mode == Mode::sendfile) {
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
          off_t from = 0;
          ::sendfile(fd, mem, &from, body.size());
        } else {
          off_t from = 0;
          std::size_t size = 0;
          if (regions.Current(now, from, size)) ::sendfile(fd, mem, &from, size);
        }
      }
    }
  }
}
