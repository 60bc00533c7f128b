#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/error/error.hpp"
#include "platform/http/options.hpp"

// The HTTP/1.1 server: every connection served on its own, each request read and answered
// within absolute deadlines.
namespace platform::http {

// What Serve returns after Close.
extern const Error ErrServerClosed;

class Server {
 public:
  explicit Server(ServerOptions options);
  // Cuts the open connections and waits for their threads; call it after Serve returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& Options() const;

  // Resolves the address, binds and listens with the system's largest backlog.
  Error Listen();
  // Instead of Listen: serves on `fd`, a listening TCP socket the program was handed (socket
  // activation), which the server owns from now on.
  Error Adopt(int fd);
  // The bound port; valid after Listen.
  int Port() const;
  // The connections open now, accepted and not yet ended.
  std::size_t OpenConnections() const;
  // The accept loop; returns only when accepting fails, with that error (ErrServerClosed
  // after Close).
  Error Serve();
  Error ListenAndServe();
  // Stops accepting and makes Serve return. Safe from any thread.
  void Close();
  // The orderly stop: as Close, and from now on every answer says "Connection: close" and ends
  // its connection; connections waiting for a next request stay until it comes or the server
  // goes. The connections the listening socket's queue holds are served too, not reset by its
  // close. Safe from any thread.
  void Drain();
  // Waits until no connection is open or `deadline` passed; true when none is.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
