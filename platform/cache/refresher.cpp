/*
 * Worker threads take runs from one locked queue, while the key set outlives the queue entry: a
 * key leaves it only once its run has returned, which is how Queue refuses repeats and Drain knows
 * that nothing is left.
 */
#include "platform/cache/refresher.hpp"

#include <algorithm>
#include <utility>

namespace platform::cache {

Refresher::Refresher(int threads) {
  threads_.reserve(static_cast<std::size_t>(std::max(threads, 1)));
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Loop(); });
}

Refresher::~Refresher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Refresher::Queue(const std::string& key, std::function<void()> run) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !pending_.insert(key).second) return false;
    queue_.emplace_back(key, std::move(run));
  }
  cv_.notify_one();
  return true;
}

void Refresher::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto [key, run] = std::move(queue_.front());
    queue_.pop_front();
    // Let go for the run, so that it may queue other keys itself; its own is still pending and
    // would be refused.
    lock.unlock();
    run();
    lock.lock();
    pending_.erase(key);
    if (pending_.empty()) idle_cv_.notify_all();
  }
}

void Refresher::Drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return pending_.empty(); });
}

}  // namespace platform::cache
