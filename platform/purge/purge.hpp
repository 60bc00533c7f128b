#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

// Tells shared caches in front (an HTTP cache that takes the PURGE method) that addresses
// changed: a background sender, so that nobody who asks for a page waits for a cache.
//
// Each address is sent to every base at most once per Purge call: an address that is still
// waiting for a base when it is asked for again is not queued twice. A send that the cache does
// not answer (no connection, a time-out, a 5xx) is tried again after a back-off that doubles,
// up to `attempts` in all; a 4xx is the cache's refusal and is not tried again. While a cache
// fails, one Warn line a minute at most says so, and one Info line when it takes purges again.
namespace platform::purge {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Sends one PURGE of `path` to `base`; an error when the cache did not take it, its code the
// HTTP status (0 when there was none).
using Send = std::function<Error(std::string_view base, std::string_view path)>;

struct Options {
  std::vector<std::string> bases;  // "http://host:port"
  int attempts = 4;
  std::chrono::milliseconds backoff{500};  // before the second attempt; doubled for each next
  std::chrono::milliseconds timeout{2000};  // of one send, the connection included
  Clock clock;  // std::chrono::steady_clock when empty
  Send send;    // a PURGE over HTTP/1.1 when empty
  // False: no thread of its own; the owner calls Step. For tests that move the clock by hand.
  bool background = true;
};

// Counters since start, each read on its own.
struct Counters {
  std::uint64_t sent = 0;      // purges a cache took
  std::uint64_t retried = 0;   // sends tried again after a failure
  std::uint64_t refused = 0;   // purges a cache refused (4xx), not tried again
  std::uint64_t given_up = 0;  // purges dropped after the last attempt
  std::uint64_t waiting = 0;   // queued now
};

class Purger {
 public:
  explicit Purger(Options options);
  // Stops the sender; what is still queued is dropped.
  ~Purger();
  Purger(const Purger&) = delete;
  Purger& operator=(const Purger&) = delete;

  // Queues a PURGE of each path (an absolute path, percent-encoded) for every base; returns at
  // once.
  void Purge(const std::vector<std::string>& paths);
  // Sends what is due now and returns when the next send is due (time_point::max() when none
  // waits). The background thread calls it; with `background` off, the owner does, from one
  // thread at a time.
  std::chrono::steady_clock::time_point Step();

  Counters Stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::purge
