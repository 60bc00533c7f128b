#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/context/context.hpp"
#include "platform/http/server/deadline_io.hpp"
#include "platform/http/options.hpp"

// One client connection served to its end: requests read within their deadlines, answered by
// the handler, until the client or a limit ends it. Private to the server's files; both cores
// and the in-process entry hand their sockets here.
namespace platform::http {

// The connection's descriptor as the request contexts and the server see it. The connection
// thread closes the descriptor only under the lock, so a peek never reaches a reused number.
class ClientSocket final : public context::Cancellation {
 public:
  explicit ClientSocket(int fd) : fd_(fd), accepted_(Clock::now()) {}

  // The peer closed when a non-blocking peek reads end of stream or fails for good.
  bool Canceled() const override;

  // Closes the descriptor once, whoever asks first.
  void Close();

  // Wakes whatever the connection waits for; the connection thread then closes.
  void Cut();

  int fd() const { return fd_; }
  // Taken before the connection waits for its thread, which under load can take a while.
  Clock::time_point accepted() const { return accepted_; }

 private:
  mutable std::mutex mu_;
  const int fd_;
  const Clock::time_point accepted_;
  bool closed_ = false;
};

// The options and the open connections of one server, so that it can cut them and wait for
// their ends.
class Connections {
 public:
  explicit Connections(ServerOptions o) : options(std::move(o)) {}
  const ServerOptions options;

  // A connection the server serves from now on, until Remove.
  void Add(std::shared_ptr<ClientSocket> socket);
  void Remove(const std::shared_ptr<ClientSocket>& socket);
  // Cuts every open connection and waits until each was removed.
  void CutAndDrain();

  // The orderly stop: every answer whose head is not out yet says "Connection: close" and
  // ends its connection, and so does every request read from now on.
  void StartDraining() { draining_.store(true); }
  const std::atomic<bool>& Draining() const { return draining_; }
  // Waits until no connection is open or `deadline` passed; true when none is.
  bool WaitEmpty(Clock::time_point deadline);
  std::size_t Count();

 private:
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  std::condition_variable drained_;
  std::set<std::shared_ptr<ClientSocket>> open_;
};

class Connection {
 public:
  // `on_loop`: the waits for the next request are an event loop's, which calls Read as bytes
  // arrive and ServeOne once a request can be served.
  Connection(std::shared_ptr<Connections> conns, std::shared_ptr<ClientSocket> socket, bool on_loop);
  // Closes the descriptor.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves on the calling thread, waiting for each request, until the connection ends.
  void Run();

  enum class Input { kWait, kServe };
  // Reads what the socket holds without waiting; kServe once a request can be served without
  // waiting for its header: the header is in, the request line is refused, the limit is
  // reached or the stream ended.
  Input Read();
  // Bytes of a next request are buffered.
  bool Buffered() const;
  // Frees the empty read buffer of a connection that waits for its next request: an idle
  // connection holds no buffer.
  void Shed();
  // What comes after a request: the next one, whose bytes are buffered already; a wait for
  // it; the linger of a connection that is done (only on a loop); or the end.
  enum class Next { kNext, kIdle, kLinger, kClosed };
  // Reads, answers and finishes one request (its body reads and answer writes may wait).
  Next ServeOne(Clock::time_point read_deadline);
  // Whether the last request read from the socket beyond what Read buffered: the socket may
  // then hold bytes whose arrival the loop was already told of.
  bool ReadSocket() const { return read_socket_; }

  // A connection on a loop that is done but lingers: its sending side is shut, and its input
  // is dropped until the peer closes, for at most kLinger, so that the close does not reset
  // the connection before the client has read the answer.
  static constexpr std::chrono::milliseconds kLinger{500};
  // Drops what input there is without waiting; true once the peer closed (the connection is
  // then closed too).
  bool DrainLinger();

  // Sends the answers held back for the requests after them: before the thread that serves the
  // connection waits in a handler.
  void SendHeld();

  const std::shared_ptr<ClientSocket>& socket() const { return socket_; }

 private:
  // The read buffer, of the parser's own type.
  struct Buffer;
  // What is known of the buffered request's line.
  enum class Line { kAwaited, kPass, kTooNew };

  bool FindRequestLine();
  // Looks in the buffer for a request that can be served: Read's answer from what it holds.
  Input Scan();
  // Each says what comes next: kLinger on a loop, kClosed otherwise.
  Next Reject(int status, std::string_view body);
  Next Linger();
  Next Close();
  void CloseNow();

  std::shared_ptr<Connections> conns_;
  std::shared_ptr<ClientSocket> socket_;
  const int fd_;
  std::unique_ptr<Buffer> buffer_;
  Clock::time_point write_deadline_;
  Line line_ = Line::kAwaited;
  std::size_t scanned_ = 0;  // how far Read looked for the end of the header
  bool oversized_ = false;   // Read found no end of the header within the limit
  const bool on_loop_;
  bool read_socket_ = false;
  // Answers to pipelined requests held back to go out with the answers after them in one send;
  // empty whenever the connection waits for input.
  std::string held_;
};

#ifndef NDEBUG
// What an event loop thread is serving, for the debug report of a loop held up by a handler.
struct RouteNote {
  std::mutex mu;
  std::string route;
};
// Set by an event loop on its threads; the request's method and path are noted in it.
extern thread_local RouteNote* tl_route_note;
#endif

// Serves `socket` on the calling thread until the connection ends, closes it and
// removes it from `conns` (where the caller added it).
void ServeConnection(std::shared_ptr<Connections> conns, std::shared_ptr<ClientSocket> socket);

}  // namespace platform::http
