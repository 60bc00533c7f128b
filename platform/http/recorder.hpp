#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// A response writer that keeps what a handler sent, for tests: the status, the header fields
// as they were when the status went out, the body, and how it was pushed.
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = header;
  }
  Error Write(std::string_view bytes) override {
    WriteHeader(200);
    ++writes;
    body += bytes;
    return Error();
  }
  Error Flush() override {
    ++flushes;
    return Error();
  }

  Headers header;
  Headers sent;
  int status = 0;
  std::string body;
  int writes = 0;
  int flushes = 0;
};

}  // namespace platform::http
