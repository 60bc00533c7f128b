#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/error/error.hpp"
#include "platform/http/http.hpp"

// The HTTP/1.1 server: every connection served on its own, each request read and answered
// within absolute deadlines.
namespace platform::http {

// What Serve returns after Close.
extern const Error ErrServerClosed;

// How connections are carried.
enum class ServerCore {
  // One thread per connection; a handler may wait as it likes.
  kThreadPerConnection,
  // A fixed number of event loops; idle and reading connections cost no thread. A handler runs
  // on a loop's thread and must enter a Blocking scope (platform/blocking/blocking.hpp) before
  // any wait that may last; the scope hands the loop to a spare thread.
  kEventLoop,
};

struct ServerOptions {
  std::string addr;  // ":8080" (all interfaces) or "127.0.0.1:0"
  Handler handler;
  // The whole request, headers and body, from its first byte (from the accept for the first).
  std::chrono::milliseconds read_timeout{10000};
  // From the end of the request headers to the end of the response.
  std::chrono::milliseconds write_timeout{30000};
  // Waiting for the first byte of the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{60000};
  // A larger request header is answered with 431.
  std::size_t max_header_bytes = 1 << 20;
  ServerCore core = ServerCore::kThreadPerConnection;
  // Loop threads of the event-loop core; 0 for one per core.
  int threads = 0;
};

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
  // The bound port; valid after Listen.
  int Port() const;
  // The accept loop; returns only when accepting fails, with that error (ErrServerClosed
  // after Close).
  Error Serve();
  Error ListenAndServe();
  // Stops accepting and makes Serve return. Safe from any thread.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
