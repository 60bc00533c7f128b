#include "platform/cache/health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::cache {
namespace {

using namespace std::chrono_literals;

TEST(Health, ToldOnceWhenItFailsThenOnceAMinuteAndOnceWhenItAnswers) {
  std::atomic<std::int64_t> ms{0};
  Health health([&] { return TimePoint(std::chrono::milliseconds(ms.load())); });
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    // Without the time and level's padding: "WARN msg k=v ...".
    lines.emplace_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  });
  // Each step: time passes, then what happens (fail, stale, ok) as often as said; the line
  // that says so then, or none.
  const struct {
    std::chrono::milliseconds pass;
    const char* event;
    int times;
    const char* line;  // its beginning
  } steps[] = {
      {0s, "stale", 3, ""},  // all is well: nothing stale is counted
      {0s, "ok", 1, ""},
      {1s, "fail", 1, "WARN content server failing, answering what was kept stale=0 err=down"},
      {1s, "stale", 5, ""},
      {30s, "fail", 2, ""},
      {28s, "stale", 1, ""},  // 59 s after the first line
      {1s, "stale", 1, "WARN content server failing, answering what was kept stale=7 err=down for=1m0s"},
      {10s, "stale", 2, ""},
      {50s, "fail", 1, "WARN content server failing, answering what was kept stale=2 err=down for=2m0s"},
      {5s, "stale", 4, ""},
      {1s, "ok", 3, "INFO content server answers again stale=4 after=2m6s"},
      {1s, "stale", 9, ""},
      {1s, "fail", 1, "WARN content server failing, answering what was kept stale=0 err=again"},
  };
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.event) + " after " + std::to_string(ms.load()) + " ms");
    ms += s.pass.count();
    for (int i = 0; i < s.times; ++i) {
      if (std::string(s.event) == "fail") {
        health.Failed(NewError(seen < 3 ? "down" : "again"));
      } else if (std::string(s.event) == "stale") {
        health.AnsweredStale();
      } else {
        health.Answered();
      }
    }
    std::lock_guard lock(mu);
    if (*s.line == 0) {
      EXPECT_EQ(lines.size(), seen);
      continue;
    }
    ASSERT_EQ(lines.size(), seen + 1);
    EXPECT_EQ(lines[seen].substr(0, std::string_view(s.line).size()), s.line);
    ++seen;
    EXPECT_EQ(health.Failing(), std::string(s.event) != "ok");
  }
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace platform::cache
