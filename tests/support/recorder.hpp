#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/html/component.hpp"
#include "platform/http/http.hpp"

namespace testsupport {

// The writer behind a handler or a render, for tests; it keeps what it was given. As a response
// writer: the status and the header fields as they were when the status went out (the first
// write sends 200). As the writer behind a render: every write apart and the flushes before
// each. From the write numbered `fail_from` (0-based) on, writes fail with `fail` and keep
// nothing; every flush answers `flush_err`.
class Recorder final : public platform::http::ResponseWriter, public platform::html::Writer {
 public:
  platform::http::Headers& Header() override;
  void WriteHeader(int status) override;
  platform::Error Write(std::string_view bytes) override;
  platform::Error Flush() override;

  platform::http::Headers header;
  platform::http::Headers sent;
  int status = 0;
  std::string body;                       // every write, in order
  std::vector<std::string> writes;        // each write apart
  std::vector<int> flushes_before_write;  // for each write, the flushes before it
  int flushes = 0;
  int fail_from = -1;
  platform::Error fail = platform::NewError("connection reset");
  platform::Error flush_err;
};

}  // namespace testsupport
