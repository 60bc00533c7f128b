#include "platform/http/server/acceptor.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/log/log.hpp"

namespace platform::http {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};

// Out of descriptors or memory: the next accept may succeed once some are free again.
bool IsTemporary(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Acceptor::Result Acceptor::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | flags_);
    if (fd >= 0) {
      delay_ = std::chrono::milliseconds(0);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly off TCP
      auto socket = std::make_shared<ClientSocket>(fd);
      conns_->Add(socket);
      return {Outcome::kAccepted, std::move(socket)};
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    // Interrupted, or the peer gave up before the accept: the next one may be there.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kMaxDelay);
    if (!IsTemporary(err)) return {Outcome::kFailed, nullptr, err};
    log::Error("accept failed", "err", SystemMessage(err), "retry", delay_);
    return {Outcome::kPause, nullptr, err};
  }
}

}  // namespace platform::http
