#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cache/clock.hpp"
#include "platform/cache/store.hpp"
#include "platform/error/error.hpp"
#include "platform/webdav/fileinfo.hpp"

// The content store's entries: what each holds and where it stands in its life.
namespace platform::cache::kept {

enum class Kind : char { kListing = 'L', kFile = 'F', kAnswer = 'A' };

// SHA-256 over the pieces, each followed by a NUL so that no two splits of one text agree; the
// first `bytes` bytes in hex.
std::string Digest(const std::vector<std::string_view>& pieces, std::size_t bytes = 16);

// The one key of an entry: its kind's letter, then the path (or an answer's own key).
std::string Key(Kind kind, std::string_view path);

// An entry's life: read once (kLoading) while its waiters wait, then kept; past max_age a
// refresh is queued and runs (kRefreshing); a failed refresh leaves it kFailing until the next
// try; evicted or replaced, it is kGone and every answer made from it is outdated.
enum class Phase : char { kLoading, kKept, kRefreshing, kFailing, kGone };

struct Value {
  std::shared_ptr<const std::vector<webdav::FileInfo>> entries;  // a listing
  std::shared_ptr<const std::string> body;                       // a file
  Error refused;       // a 4xx the server gave: kept as the answer
  std::string etag;    // a file's tag, for the conditional refresh
  std::string digest;  // what changes when the content does

  static Value Listing(std::vector<webdav::FileInfo> listed);
  static Value File(std::string body, std::string etag);
  static Value Refused(const Error& err);
};

// A first read in flight, which the requests that want the entry meanwhile wait for.
struct Load {
  std::condition_variable done_cv;
  bool done = false;
  Value value;
  Error err;  // a failure that is not kept
};

struct Entry;
struct Check;

// One kept answer, read by requests without the store's lock: its times (in ticks of the
// store's clock) and marks are atomic, the rest is fixed once it is kept.
struct KeptAnswer {
  std::string key;
  std::shared_ptr<const Answer> answer;
  std::vector<std::shared_ptr<Entry>> made_from;
  std::atomic<std::int64_t> fresh_until{0};   // answered as fresh before this
  std::atomic<std::int64_t> usable_until{0};  // answered at all before this (the stale bound)
  std::atomic<std::int64_t> next_check{0};    // when a request past fresh_until queues its check
  std::atomic<std::int64_t> used{0};          // the last use, to a tenth of a second
  std::atomic<bool> outdated{false};  // what it was made from changed: one request renders anew
  std::atomic<bool> renewing{false};  // that request is on it; the others are given these bytes
  std::atomic<bool> gone{false};      // left the store: never answered again
  // The check that runs, if any (guarded by the store's lock): a change it finds outdates the
  // answer once every part is back, so that the one render sees all of it.
  std::shared_ptr<Check> checking;
};

// A check of a kept answer whose parts are being refreshed: when the last of them is back,
// the answer's times are set anew.
struct Check {
  std::weak_ptr<KeptAnswer> answer;
  // Guarded by the store's lock.
  int pending = 0;
  bool changed = false;
};

struct Entry {
  std::string key;
  Kind kind = Kind::kListing;
  Phase phase = Phase::kLoading;
  Value value;
  TimePoint validated{};  // when the server last confirmed the value
  TimePoint retry_at{};   // kFailing: the next refresh
  std::shared_ptr<Load> load;
  std::int64_t front_at = 0;  // ticks: when it was last put in front of the LRU
  // An answer's record; for content, the answers made from it and the checks that wait for
  // its refresh.
  std::shared_ptr<KeptAnswer> kept;
  std::vector<std::weak_ptr<KeptAnswer>> dependents;
  std::vector<std::shared_ptr<Check>> checks;

  std::string_view Path() const { return std::string_view(key).substr(1); }
  // What keeping it costs: its bytes and a fixed share for its records.
  std::size_t Bytes() const;
};

}  // namespace platform::cache::kept
