#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// What the fuzz targets share: a check that aborts, so that libFuzzer keeps the input that
// broke a property. The fuzz targets keep answers in the tests' recorder (tests/support).
namespace fuzzsupport {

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
