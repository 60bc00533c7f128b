#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform::cache {

// Background work by key: a key queued while it waits or runs is not queued again, so that
// however many requests find an entry old, it is refreshed once. A fixed number of threads,
// started with the refresher and ended with it, take the keys in the order they came.
class Refresher {
 public:
  explicit Refresher(int threads);
  // Lets the runs in progress end; what still waits is dropped.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Runs `run` on one of the threads, unless `key` waits or runs already (false then).
  bool Queue(const std::string& key, std::function<void()> run);
  // Returns once nothing waits or runs, those queued meanwhile included.
  void Drain();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::pair<std::string, std::function<void()>>> queue_;
  std::unordered_set<std::string> pending_;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::cache
