#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A deliberately plain HTTP/1.1 client for end-to-end tests: it sends the bytes it is given,
// so tests control the request line exactly, and it reads one answer.
namespace testsupport {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // de-chunked
  bool chunked = false;
  std::string error;   // set when no complete answer arrived

  // The first value of a header; `found` tells whether it was there at all.
  std::string Header(std::string_view name, bool* found = nullptr) const;
  bool HasHeader(std::string_view name) const;
};

// A TCP connection to 127.0.0.1:port; -1 when it is refused.
int Connect(int port);

// Sends `raw` to 127.0.0.1:port and reads one answer (until the length, the last chunk, or
// the close). `head` says that the answer carries no body.
Response Exchange(int port, std::string_view raw, bool head = false, int timeout_ms = 10000);

// GET-like request: METHOD TARGET HTTP/1.1 with Host and Connection: close, and extra headers
// as "Name: value" lines.
Response Request(int port, std::string_view method, std::string_view target,
                 const std::vector<std::string>& extra_headers = {});

}  // namespace testsupport
