#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/blocking/blocking.hpp"

namespace platform::cache {

// Runs one computation per key at a time: callers that ask for a key while its computation
// runs wait for it and share its result.
template <class T>
class SingleFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& compute) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto [it, inserted] = calls_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Call>();
      call = it->second;
      ++call->callers;
      leader = inserted;
    }
    if (leader) {
      T value = compute();
      {
        std::lock_guard<std::mutex> lock(mu_);
        call->value = value;
        call->done = true;
        calls_.erase(key);
      }
      done_.notify_all();
      return value;
    }
    WillBlock();  // the first caller's run may take a round trip and more
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return call->done; });
    return call->value;
  }

  // How many callers share the computation of `key` that runs now; 0 when none runs.
  int Callers(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  struct Call {
    int callers = 0;
    bool done = false;
    T value{};
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace platform::cache
