#include "platform/http/server/acceptor.hpp"

#include <linux/filter.h>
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

void RefuseNewHandshakes(int listen_fd) {
  // A socket filter sees a segment from its TCP header on (RFC 9293 3.1: the flags in octet
  // 13): a SYN without ACK opens a handshake and is dropped; the ACKs that complete the ones
  // under way, and the bytes behind them, pass.
  constexpr unsigned kFlags = 13, kSyn = 0x02, kAck = 0x10;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFlags),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSyn | kAck),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSyn, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(listen_fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    log::Warn("listening socket: no filter for the stop", "err", SystemMessage(errno));
  }
}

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
