#include "tests/support/recorder.hpp"

namespace testsupport {

platform::http::Headers& Recorder::Header() { return header; }

void Recorder::WriteHeader(int s) {
  if (status != 0) return;
  status = s;
  sent = header;
}

platform::Error Recorder::Write(std::string_view bytes) {
  if (fail_from >= 0 && static_cast<int>(writes.size()) >= fail_from) return fail;
  WriteHeader(200);
  writes.emplace_back(bytes);
  flushes_before_write.push_back(flushes);
  body += bytes;
  return platform::Error();
}

platform::Error Recorder::Flush() {
  ++flushes;
  return flush_err;
}

}  // namespace testsupport
