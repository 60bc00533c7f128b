#include "platform/http/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server/acceptor.hpp"
#include "platform/http/server/connection.hpp"
#include "platform/http/server/eventloop.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

const Error ErrServerClosed = NewError("http: Server closed");

namespace {

int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, std::numeric_limits<int>::max()));
  return SOMAXCONN;
}

// One address to try listening on.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool dual_stack = false;  // IPv6 with IPv4 mapped in
};

// The port of a bound socket's address.
int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions options) : conns(std::make_shared<Connections>(std::move(options))) {}
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  Error TryListen(const Endpoint& endpoint);

  // Waits for Close, then closes the listening socket the loops accept on.
  Error ServeLoops();

  std::shared_ptr<Connections> conns;
  std::shared_ptr<LoopCore> loops;
  int listen_fd = -1;
  // Written by Close to wake the accept loop's poll.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int port = 0;
  // The listening socket came from the service manager, which keeps it open.
  bool passed = false;
  std::atomic<bool> closed{false};
};

Error Server::Impl::TryListen(const Endpoint& endpoint) {
  const std::string& addr = conns->options.addr;
  int fd = -1;
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    return NewError("listen tcp " + addr + ": " + std::string(op) + ": " + SystemMessage(err));
  };
  fd = ::socket(endpoint.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail("socket", errno);
  const int off = 0, on = 1;
  if (endpoint.dual_stack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail("setsockopt", errno);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.addr), endpoint.len) != 0) return fail("bind", errno);
  if (::listen(fd, SystemBacklog()) != 0) return fail("listen", errno);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail("getsockname", errno);
  port = PortOf(local);
  listen_fd = fd;
  return {};
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  Close();
  impl_->conns->CutAndDrain();
  if (impl_->loops) impl_->loops->Stop();
}

Error Server::Impl::ServeLoops() {
  auto [core, err] = LoopCore::Start(conns, listen_fd, conns->options.threads);
  if (err) return err;
  listen_fd = -1;  // the core's now
  loops = core;
  for (;;) {
    pollfd p{wake_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (closed.load()) break;
    if (r < 0 && errno != EINTR) break;
  }
  loops->StopAccepting(passed);
  return ErrServerClosed;
}

const ServerOptions& Server::Options() const { return impl_->conns->options; }

int Server::Port() const { return impl_->port; }

std::size_t Server::OpenConnections() const { return impl_->conns->Count(); }

Error Server::Listen() {
  const std::string& addr = impl_->conns->options.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return NewError("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = text::ParsePort(port_text);
  if (!port) return NewError("listen tcp: address " + port_text + ": invalid port");
  const auto port_number = htons(*port);

  std::vector<Endpoint> candidates;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    Endpoint v6;
    auto& sa6 = reinterpret_cast<sockaddr_in6&>(v6.addr);
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_any;
    sa6.sin6_port = port_number;
    v6.len = sizeof sa6;
    v6.dual_stack = true;
    Endpoint v4;
    auto& sa4 = reinterpret_cast<sockaddr_in&>(v4.addr);
    sa4.sin_family = AF_INET;
    sa4.sin_addr.s_addr = htonl(INADDR_ANY);
    sa4.sin_port = port_number;
    v4.len = sizeof sa4;
    candidates = {v6, v4};
  } else {
    // An address literal as it is, else the name's addresses.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc == EAI_NONAME) {
      hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
      rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    }
    if (rc != 0) return NewError("listen tcp: lookup " + host + ": " + ::gai_strerror(rc));
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
      Endpoint e;
      if (ai->ai_addrlen > sizeof e.addr) continue;
      std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
      e.len = ai->ai_addrlen;
      candidates.push_back(e);
    }
    ::freeaddrinfo(found);
  }
  Error last = NewError("listen tcp: lookup " + host + ": no addresses");
  for (const auto& endpoint : candidates) {
    last = impl_->TryListen(endpoint);
    if (!last) return {};
  }
  return last;
}

Error Server::Serve() {
  Impl& im = *impl_;
  if (im.closed.load()) return ErrServerClosed;
  if (im.listen_fd < 0) return NewError("http: Serve called before Listen");
  if (im.wake_fd < 0) return NewError("http: eventfd: " + SystemMessage(errno));
  Acceptor acceptor(im.conns, im.listen_fd, 0);
  auto serve = [&](std::shared_ptr<ClientSocket> socket) {
    try {
      std::thread(ServeConnection, im.conns, socket).detach();
    } catch (const std::exception& e) {
      log::Error("connection thread failed", "err", e.what());
      im.conns->Remove(socket);
      socket->Close();
    }
  };
  // Close frees the port: the listening socket goes with the loop's end, after what its queue
  // holds was taken (the close would reset it; see RefuseNewHandshakes).
  auto stop = [&] {
    if (!im.passed) {
      RefuseNewHandshakes(im.listen_fd);
      for (;;) {
        auto [outcome, socket, err] = acceptor.Accept();
        if (outcome != Acceptor::Outcome::kAccepted) break;
        serve(std::move(socket));
      }
    }
    ::close(im.listen_fd);
    im.listen_fd = -1;
    return ErrServerClosed;
  };
  if (im.conns->options.core == ServerCore::kEventLoop) return im.ServeLoops();
  for (;;) {
    pollfd p[2] = {{im.listen_fd, POLLIN, 0}, {im.wake_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (im.closed.load()) return stop();
    if (r < 0 && errno != EINTR) return NewError("accept tcp: " + SystemMessage(errno));
    if (r <= 0) continue;
    auto [outcome, socket, err] = acceptor.Accept();
    if (outcome == Acceptor::Outcome::kFailed) return NewError("accept tcp: " + SystemMessage(err));
    if (outcome == Acceptor::Outcome::kPause) std::this_thread::sleep_for(acceptor.Delay());
    if (outcome != Acceptor::Outcome::kAccepted) continue;
    serve(std::move(socket));
  }
}

Error Server::Adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return NewError("listen: passed socket " + std::to_string(fd) + ": " + SystemMessage(errno));
  }
  impl_->port = PortOf(local);
  impl_->listen_fd = fd;
  impl_->passed = true;
  return {};
}

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

void Server::Close() {
  impl_->closed.store(true);
  if (impl_->wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
  }
}

void Server::Drain() {
  impl_->conns->StartDraining();
  Close();
}

bool Server::WaitIdle(std::chrono::steady_clock::time_point deadline) { return impl_->conns->WaitEmpty(deadline); }

}  // namespace platform::http
