#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cache/health.hpp"
#include "platform/cache/kept/entry.hpp"
#include "platform/cache/kept/index.hpp"
#include "platform/cache/kept/table.hpp"
#include "platform/cache/refresher.hpp"
#include "platform/cache/singleflight.hpp"
#include "platform/cache/store.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/webdav/origin.hpp"

namespace platform::cache {

// The store's insides, shared by its reads one at a time (store.cpp), its reads together
// (reads.cpp) and its kept answers (kept.cpp).
struct Store::Impl {
  using Entry = kept::Entry;
  using Kind = kept::Kind;
  using Phase = kept::Phase;
  using Value = kept::Value;

  // The figures of Counters that are counted as they happen, per thread.
  enum Count : std::size_t { kHits, kStale, kMisses, kCoalesced, kUnlisted, kAnswerHits, kAnswersKept, kEvicted,
                             kOriginOK, kOriginNotModified, kOriginRefused, kOriginFailed, kCounts };

  Impl(std::shared_ptr<webdav::Origin> client, Options options);

  std::shared_ptr<webdav::Origin> client;
  Options options;
  Health health;
  metrics::Counters counts{kCounts};

  // Found by requests without mu; changed with it held.
  kept::AnswerIndex answers;
  mutable std::mutex mu;
  kept::Table table;  // guarded by mu
  // The gauges, written with mu held and read without it.
  std::atomic<std::uint64_t> kept_bytes{0}, kept_entries{0};
  // The renders of answers that are missing, one per key at a time.
  SingleFlight<bool> renders;

  // Last: its threads end before the rest goes.
  std::unique_ptr<Refresher> refresher;

  TimePoint Now() const { return options.clock(); }
  static std::int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }
  static std::int64_t Ticks(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<TimePoint::duration>(d).count();
  }
  bool Fresh(const Entry& e, TimePoint now) const { return now < e.validated + options.max_age; }
  bool Answerable(const Entry& e, TimePoint now) const {
    return e.phase != Phase::kLoading && e.phase != Phase::kGone &&
           now <= e.validated + options.max_age + options.stale_if_error;
  }
  void Count(Count c) { counts.Add(c); }

  // --- the table (mu held) ---

  // After the table changed: the gauges follow.
  void Gauge();
  void Keep(const std::shared_ptr<Entry>& e);
  // Notes `e` in the innermost Trace of this thread; `read`: the request's own read, rather
  // than the look at a folder's listing for a name.
  static void Note(const std::shared_ptr<Entry>& e, bool read);
  static void NoteFailure();
  // A use of a kept entry past max_age: its one refresh is queued.
  void Refresh(Entry& e, TimePoint now);
  // A kept entry answered: fresh, or stale with its refresh queued. `count`: a request's own
  // read rather than the look at its folder.
  void Used(const std::shared_ptr<Entry>& e, TimePoint now, bool count);
  // A refresh found `e` changed: the one place where content that was kept becomes other
  // content; the answers made from it are outdated. Returns what the change hook is to hear
  // once the lock is let go (nothing without a hook).
  std::vector<std::string> Changed(Entry& e, Value value);
  // The table let `e` go: an answer leaves the index, the answers made from content are
  // outdated.
  void Dropped(Entry& e);
  // `at_once`, or once the answer's check that runs is done.
  static void Outdate(Entry& e, bool at_once = false);
  // What a folder's new listing no longer names goes, with everything below it.
  void Pruned(const Entry& e, const Value& next);

  // --- what a request asks ---

  struct Outcome {
    Value value;
    Error err;
  };
  // Where a request stands after looking: answered, waiting for another's read, or reading.
  struct Step {
    enum class What { kAnswered, kWait, kRead } what = What::kAnswered;
    Outcome out;
    std::shared_ptr<Entry> entry;
    std::shared_ptr<kept::Load> load;
  };
  Step Begin(Kind kind, std::string_view path);
  Outcome Await(const Step& step);
  // The read of a loading entry came back: it is kept, or dropped when the server failed.
  Outcome Finish(const std::shared_ptr<Entry>& entry, Value value, Error err);
  Outcome Get(Kind kind, std::string_view path);

  // --- the content server ---

  // The refresh of the entry `key`, on a refresher thread.
  void RefreshOne(const std::string& key);
  // The check of a kept answer past its age, on a refresher thread: the refreshes of its
  // parts, and once they are back its times set anew.
  void CheckAnswer(const std::shared_ptr<kept::KeptAnswer>& a);
  // Whether what `trace` noted is still what is kept (mu held).
  bool Current(const Trace& trace) const;
  // The answer's times from those of its parts (mu held).
  void Settle(kept::KeptAnswer& a, TimePoint now) const;
  // The refresh of `e` is back: the checks that waited for it go on.
  void Refreshed(Entry& e, TimePoint now);
  // The server's answer to one request, counted and told to the health; true when it failed.
  bool Heard(const Error& err, bool unchanged);
};

}  // namespace platform::cache
