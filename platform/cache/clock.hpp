#pragma once

#include <chrono>
#include <functional>

namespace platform::cache {

using TimePoint = std::chrono::steady_clock::time_point;

// The time both caches read, so that a test moves it by hand instead of sleeping.
using Clock = std::function<TimePoint()>;

// `clock`, or the steady clock when it is empty.
inline Clock OrSteady(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace platform::cache
