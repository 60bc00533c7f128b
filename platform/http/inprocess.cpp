#include "platform/http/inprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/http/server/connection.hpp"
#include "platform/http/server/eventloop.hpp"

namespace platform::http {

std::string ServeBytes(const Handler& handler, std::string_view request_bytes, const ServerOptions& limits) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  const bool loop = limits.core == ServerCore::kEventLoop;
  if (loop && ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  ServerOptions options = limits;
  options.addr.clear();
  options.handler = handler;
  // The same connection code either core runs for every accepted socket.
  auto conns = std::make_shared<Connections>(std::move(options));
  auto socket = std::make_shared<ClientSocket>(fds[1]);
  conns->Add(socket);
  std::shared_ptr<LoopCore> core;
  std::thread conn;
  if (loop) {
    Error err;
    std::tie(core, err) = LoopCore::Start(conns, -1, 1);
    if (err) {
      ::close(fds[0]);
      conns->Remove(socket);
      socket->Close();
      return {};
    }
    core->Adopt(socket);
  } else {
    conn = std::thread(ServeConnection, conns, socket);
  }

  // Write and read at once: an answer larger than the socket buffer must not block the
  // server while the request is still going in.
  const int fd = fds[0];
  std::string out;
  std::size_t sent = 0;
  bool writing = true;
  if (request_bytes.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, request_bytes.data() + sent, request_bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The server may close before it read everything (a rejected request): stop writing.
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || sent == request_bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        break;  // the server closed its end
      }
    }
  }
  ::close(fd);
  if (conn.joinable()) conn.join();
  if (core) {
    conns->CutAndDrain();
    core->Stop();
  }
  return out;
}

}  // namespace platform::http
