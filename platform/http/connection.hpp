#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/context/context.hpp"
#include "platform/http/deadline_io.hpp"
#include "platform/http/server.hpp"

// One client connection served to its end: requests read within their deadlines, answered by
// the handler, until the client or a limit ends it. Private to the server's files; the listener
// and the in-process entry both hand their sockets here.
namespace platform::http {

// The connection's descriptor as the request contexts and the server see it. The connection
// thread closes the descriptor only under the lock, so a peek never reaches a reused number.
class ConnState final : public context::Cancellation {
 public:
  explicit ConnState(int fd) : fd_(fd), accepted_(Clock::now()) {}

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
// their threads.
struct Connections {
  explicit Connections(ServerOptions o) : options(std::move(o)) {}
  const ServerOptions options;
  std::mutex mu;
  std::condition_variable drained;
  std::set<std::shared_ptr<ConnState>> open;
};

class Connection;

// A connection whose waits for the next request are an event loop's: it reads what arrived
// without waiting and is served once its request header is in.
class LoopConnection {
 public:
  LoopConnection(std::shared_ptr<Connections> conns, std::shared_ptr<ConnState> state);
  ~LoopConnection();

  enum class Input { kWait, kServe };
  // Reads what the socket holds; kServe once a request can be served without waiting for its
  // header: the header is in, the request line is refused, the limit is reached or the
  // stream ended.
  Input Read();
  // Bytes of a next request are buffered.
  bool Buffered() const;
  // Frees the empty read buffer of a connection that waits for its next request: an idle
  // connection holds no buffer.
  void Shed();
  // Serves one request (its body reads and answer writes may wait, in Blocking scopes); false
  // once the connection is done: closed, or lingering.
  bool Serve(Clock::time_point read_deadline);
  // Whether the last request read from the socket beyond what Read buffered: the socket may
  // then hold bytes whose arrival the loop was already told of.
  bool ReadSocket() const;
  // A connection that is done but lingers: its sending side is shut, and its input is dropped
  // until the peer closes, for at most kLinger, so that the close does not reset the connection
  // before the client has read the answer.
  static constexpr std::chrono::milliseconds kLinger{500};
  bool Lingering() const;
  // Drops what input there is without waiting; true once the peer closed (the connection is
  // then closed too).
  bool DrainLinger();

 private:
  std::unique_ptr<Connection> conn_;
};

// What an event loop thread is serving, for the report of a loop held up by a handler.
struct RouteNote {
  std::mutex mu;
  std::string route;
};
// Set by an event loop on its threads; the request's method and path are noted in it.
extern thread_local RouteNote* tl_route_note;

// Serves `state`'s socket on the calling thread until the connection ends, closes it and takes
// it out of `conns` (where the caller put it).
void ServeConnection(std::shared_ptr<Connections> conns, std::shared_ptr<ConnState> state);

}  // namespace platform::http
