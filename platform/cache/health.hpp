#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/cache/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/metrics/metrics.hpp"

namespace platform::cache {

// The content server's health as a cache's requests find it, and what the log says of it: one
// Warn line when it starts failing, then at most one a minute while it fails, each with the
// stale answers since the line before and the first error, and one Info line when it answers
// again, with the stale answers since the last Warn line. Safe for concurrent use; an answer
// given while all is well costs one atomic load.
class Health {
 public:
  static constexpr std::chrono::seconds kLineEvery{60};

  explicit Health(Clock clock) : clock_(OrSteady(std::move(clock))) {}

  // The server's answer to one request: a failure (unreachable, time-out, 5xx, 408, 429), or
  // an answer of any other kind.
  void Failed(const Error& err);
  void Answered();
  // Something kept was answered past its age because the server failed.
  void AnsweredStale();

  bool Failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  // With mu_ held: the Warn line of a minute that passed.
  void MaybeTell(TimePoint now, std::unique_lock<std::mutex>& lock);

  Clock clock_;
  std::atomic<bool> failing_{false};
  std::atomic<std::int64_t> next_line_{0};  // in the clock's nanoseconds since its epoch
  metrics::Counters stale_{1};              // since start, per thread
  std::mutex mu_;
  TimePoint since_{};
  Error first_;
  std::int64_t stale_told_ = 0;  // the count when the last line was written
};

}  // namespace platform::cache
