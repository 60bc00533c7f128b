#pragma once

#include <chrono>
#include <memory>

#include "platform/http/server/connection.hpp"

// Takes connections from a listening socket, for either core; private to the server's files.
// Both cores count the same errors as temporary and back off the same way after them, and every
// connection they take gets TCP_NODELAY and is registered with the server's connections.
namespace platform::http {

class Acceptor {
 public:
  // `flags` for each accepted socket (SOCK_NONBLOCK for a loop's); the listening socket stays
  // the caller's.
  Acceptor(std::shared_ptr<Connections> conns, int listen_fd, int flags)
      : conns_(std::move(conns)), listen_fd_(listen_fd), flags_(flags) {}

  enum class Outcome {
    kAccepted,  // `socket` is the new connection, added to the connections
    kEmpty,     // no connection waits
    kPause,     // out of descriptors or memory (logged): accept again after Delay()
    kFailed,    // any other failure, `err`; Delay() has grown as for kPause
  };
  struct Result {
    Outcome outcome = Outcome::kEmpty;
    std::shared_ptr<ClientSocket> socket;
    int err = 0;
  };
  Result Accept();
  // The wait after the last failure: doubling from 5 ms up to a second, none after a success.
  std::chrono::milliseconds Delay() const { return delay_; }

 private:
  std::shared_ptr<Connections> conns_;
  const int listen_fd_;
  const int flags_;
  std::chrono::milliseconds delay_{0};
};

// Before a server closes the last descriptor of its listening socket: the kernel resets every
// connection still in the socket's queue, whose client may have sent its request already, and
// a proxy does not send a request that went out again. From this call on the socket answers no
// new handshake (a client's SYN is dropped, and it meets the closed port when it tries again),
// while the handshakes under way complete; the caller then accepts what the queue holds and
// serves it before it closes. Fails harmlessly where no filter can be attached.
void RefuseNewHandshakes(int listen_fd);


}  // namespace platform::http
