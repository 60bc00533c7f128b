#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

// What the fuzz targets share: an answer kept in memory and a check that aborts, so that
// libFuzzer keeps the input that broke a property.
namespace fuzzsupport {

class Recorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  platform::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body.append(bytes);
    return {};
  }
  platform::Error Flush() override { return {}; }

  platform::http::Headers header;
  int status = 0;
  std::string body;
};

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A header value that would end its field or start another one.
inline bool HasLineBreak(std::string_view v) {
  return v.find('\r') != std::string_view::npos || v.find('\n') != std::string_view::npos;
}

}  // namespace fuzzsupport
