#pragma once

#include <memory>

#include "platform/error/error.hpp"
#include "platform/http/server/connection.hpp"

// The event-loop core, private to the server's files: a fixed number of loops, each with its own
// epoll set, share the listening socket. A loop reads its connections' requests as bytes arrive
// and runs the handler on its own thread; a handler that is about to wait calls WillBlock,
// which hands the loop to a spare thread. The thread that waited finishes its request,
// gives the connection back to its loop and joins the spare pool. Idle and reading connections
// cost no thread: one descriptor, a buffer and a place in a deadline list.
namespace platform::http {

class LoopCore {
 public:
  // Starts `loops` loops (0: one per core) accepting on `listen_fd`, which the core then owns;
  // with -1, the loops serve only what Adopt gives them.
  static std::pair<std::shared_ptr<LoopCore>, Error> Start(std::shared_ptr<Connections> conns, int listen_fd,
                                                           int loops);
  ~LoopCore();

  // Serves a connected non-blocking socket that came from elsewhere than the listening
  // socket; the caller added it to the connections.
  void Adopt(std::shared_ptr<ClientSocket> socket);
  // Closes the listening socket; no loop touches it afterwards. Unless the socket is `shared`
  // (open in another process, which keeps its queue), the connections its queue holds are
  // served first.
  void StopAccepting(bool shared);
  // After every connection ended: ends the loops and waits for every thread of the core.
  void Stop();

  struct Impl;

 private:
  explicit LoopCore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
