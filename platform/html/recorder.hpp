#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/html/component.hpp"

namespace platform::html {

// The writer behind a render, for tests: keeps every write apart, counts flushes (and how many
// came before each write), and fails from the write numbered `fail_from` (0-based) on.
struct Recorder final : Writer {
  std::vector<std::string> writes;
  std::vector<int> flushes_before_write;
  int flushes = 0;
  int fail_from = -1;
  Error fail = NewError("connection reset");
  Error flush_err;

  Error Write(std::string_view bytes) override {
    if (fail_from >= 0 && static_cast<int>(writes.size()) >= fail_from) return fail;
    writes.emplace_back(bytes);
    flushes_before_write.push_back(flushes);
    return Error();
  }
  Error Flush() override {
    ++flushes;
    return flush_err;
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

}  // namespace platform::html
