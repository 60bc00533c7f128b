#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A deliberately plain HTTP/1.1 client for tests: it sends the bytes it is given, so tests
// control the request exactly, and reads answers one at a time.
namespace testsupport {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;    // de-chunked
  bool chunked = false;
  std::string error;   // set when no complete answer arrived

  // The first value of a header; `found` tells whether it was there at all.
  std::string Header(std::string_view name, bool* found = nullptr) const;
  bool HasHeader(std::string_view name) const;
};

// A TCP connection to 127.0.0.1:port; -1 when it is refused.
int Connect(int port);

// A TCP socket listening on 127.0.0.1 at a port the system chose, written to `port`; -1 when
// it cannot listen. For the tests' own scripted servers.
int ListenLoopback(int& port, int backlog = 16);

struct ClientOptions {
  int receive_buffer = 0;   // SO_RCVBUF in bytes; 0 keeps the system's
  int timeout_ms = 10000;   // each read gives up after this long, so a broken server fails the test
};

// One connection to 127.0.0.1:port, for answers in a row (keep-alive, pipelining) and for
// watching how the server ends it.
class Client {
 public:
  explicit Client(int port, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

  // Sends every byte; false when the connection broke.
  bool Send(std::string_view bytes);
  // Reads one answer (until its length, its last chunk, or the close); `head` says that it
  // carries no body. `error` is set when none arrived whole.
  Response Read(bool head = false);
  // Reads until `text` has arrived; false on close or time-out.
  bool WaitFor(std::string_view text);
  // True when the server closed the connection (rather than the read timing out), with no
  // further bytes.
  bool ClosedByServer();
  // The status line and header fields of the last answer, as they came.
  const std::string& raw_head() const { return raw_head_; }

 private:
  bool Fill();
  bool Need(std::size_t n);

  int fd_ = -1;
  int timeout_ms_;
  bool eof_ = false;
  std::string buf_;
  std::string raw_head_;
};

// Sends `raw` to 127.0.0.1:port on a connection of its own and reads one answer.
Response Exchange(int port, std::string_view raw, bool head = false, int timeout_ms = 10000);

// GET-like request: METHOD TARGET HTTP/1.1 with Host and Connection: close, and extra headers
// as "Name: value" lines.
Response Request(int port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& extra_headers = {});

}  // namespace testsupport
