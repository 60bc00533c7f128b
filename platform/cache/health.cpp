/*
 * Keeps one failing-or-answering state and writes a log line when it changes or a minute passes.
 * Failed starts an outage and Answered ends it under mu_, while AnsweredStale mostly just counts.
 * The atomics let AnsweredStale and Answered return without the lock, so what they saw is checked
 * again once it is held.
 */
#include "platform/cache/health.hpp"

#include "platform/log/log.hpp"

namespace platform::cache {
namespace {

constexpr std::string_view kFailing = "content server failing, answering what was kept";

std::int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

void Health::Failed(const Error& err) {
  const TimePoint now = clock_();
  std::unique_lock lock(mu_);
  if (!failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    since_ = now;
    first_ = err;
    // stale_ is never reset, so each line reports the difference from this mark: 7 told and 9 now
    // gives 2.
    stale_told_ = stale_.Sum(0);
    next_line_.store(Ticks(now + kLineEvery), std::memory_order_relaxed);
    lock.unlock();
    log::Warn(kFailing, "stale", 0, "err", err);
    return;
  }
  MaybeTell(now, lock);
}

void Health::AnsweredStale() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  // Counted before the time check, so the answer that brings a line about is in its number.
  stale_.Add(0);
  const TimePoint now = clock_();
  if (Ticks(now) < next_line_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(mu_);
  MaybeTell(now, lock);
}

void Health::MaybeTell(TimePoint now, std::unique_lock<std::mutex>& lock) {
  // Another thread may have written this line, or ended the outage, before the lock was taken.
  if (!failing_.load(std::memory_order_relaxed) || Ticks(now) < next_line_.load(std::memory_order_relaxed)) return;
  next_line_.store(Ticks(now + kLineEvery), std::memory_order_relaxed);
  const std::int64_t total = stale_.Sum(0);
  const std::int64_t stale = total - stale_told_;
  stale_told_ = total;
  // Copied because a new outage may overwrite first_ after the unlock.
  const Error first = first_;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
  lock.unlock();
  log::Warn(kFailing, "stale", stale, "err", first, "for", since);
}

void Health::Answered() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  const TimePoint now = clock_();
  std::unique_lock lock(mu_);
  // Of several answers arriving together, one writes the line.
  if (!failing_.load(std::memory_order_relaxed)) return;
  failing_.store(false, std::memory_order_relaxed);
  const std::int64_t stale = stale_.Sum(0) - stale_told_;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
  lock.unlock();
  log::Info("content server answers again", "stale", stale, "after", since);
}

}  // namespace platform::cache
