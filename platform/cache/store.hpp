#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cache/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/webdav/origin.hpp"
#include "platform/webdav/store.hpp"

// A store that keeps what it read from a WebDAV collection, for a bounded time and within a
// bound of memory, and the finished answers that were made from it.
//
// What is kept is used as it is while it is fresh (max_age). After that it is still answered at
// once while one refresh per entry runs in the background (a listing asked again, a file asked
// with If-None-Match of its tag), and through an outage of the content server, until it is
// stale_if_error older than max_age. A missing entry is read once however many requests want it
// at the same moment; the others wait for that read. A path whose folder's kept listing does
// not name it is answered as missing (404) without asking the server. Built of the toolkit
// beside it: its entries in an Lru, its refreshes on a Refresher, its outage told by a Health,
// all on one Clock.
namespace platform::cache {

struct Options {
  std::chrono::seconds max_age{1};
  // 0: nothing past max_age is answered; a request then waits for the read.
  std::chrono::seconds stale_if_error{86400};
  // Listings, files and answers together; the least recently used go first.
  std::size_t max_bytes = std::size_t{64} << 20;
  // How many refreshes go out at once: the refresher's threads, which live as long as the store.
  int parallel = 1;
  // The time; std::chrono::steady_clock when empty.
  Clock clock;
  // Called from the refresher, outside every lock, when a refresh finds that what is kept for
  // `path` changed: a file's content or status, a listing's entries (with it, once for each name
  // that came or went: the name's path, "/" after a folder's). May be empty.
  std::function<void(std::string_view path)> on_change;
};

// Counters since start, read together by Stats: each figure is whole, the set need not be of
// one instant.
struct Counters {
  std::uint64_t hits = 0;       // answered from what was kept, fresh
  std::uint64_t stale = 0;      // answered from what was kept, past max_age
  std::uint64_t misses = 0;     // read from the server while a request waited
  std::uint64_t coalesced = 0;  // waited for a read that another request had started
  std::uint64_t unlisted = 0;   // answered missing from a kept listing, without asking
  std::uint64_t answer_hits = 0;   // kept answers sent
  std::uint64_t answers_kept = 0;  // answers rendered and kept: one per change of their content
  std::uint64_t evicted = 0;       // entries dropped for the memory bound
  std::uint64_t kept_bytes = 0;
  std::uint64_t entries = 0;
  // The content server's requests by outcome: an answer with content, 304, another 4xx, and a
  // failure (transport, time-out, 5xx).
  std::uint64_t origin_ok = 0;
  std::uint64_t origin_not_modified = 0;
  std::uint64_t origin_refused = 0;
  std::uint64_t origin_failed = 0;
  bool failing = false;  // the content server's last answer was a failure
};

// A finished answer, kept beside the content it was made from.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  std::string etag;
  // Names the body for http::ResponseWriter::WriteImmutable once kept; 0 before.
  std::uint64_t identity = 0;
};

namespace kept {
struct Entry;
}

// What the requests of one thread read from any Store while the Trace lives: the content an
// answer is made from. Traces nest; the innermost one notes.
class Trace {
 public:
  Trace();
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Something was read, and nothing came from a server failure that may pass.
  bool Keepable() const { return !read_.empty() && !failed_; }
  // A strong entity tag from `variant` and what was read, in no order of arrival: the same
  // content gives the same tag in every process, whatever it happened to keep before.
  std::string Tag(std::string_view variant) const;
  std::size_t Size() const { return deps_.size(); }

 private:
  friend class Store;
  std::vector<std::pair<std::shared_ptr<kept::Entry>, std::string>> deps_;  // with its digest then
  // The deps_ that were read, not only looked at for a name (a folder's listing above what was
  // read, kept or not by chance): the tag is made of these alone.
  std::vector<std::size_t> read_;
  // A failure that may pass, or a read whose entry left the store meanwhile.
  bool failed_ = false;
  Trace* outer_;
};

class Store final : public webdav::Store {
 public:
  Store(std::shared_ptr<webdav::Origin> client, Options options);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::pair<std::vector<webdav::FileInfo>, Error> ReadDir(std::string_view path) override;
  std::pair<std::string, Error> Read(std::string_view path) override;
  // Kept entries are answered at once; the reads that are missing go out together.
  std::unique_ptr<webdav::Reads> Together(int parallel) override;

  // The answer kept for `key`, found without the store's lock, while it may still be answered:
  // fresh, or within the stale bound with the refreshes of what is past max_age queued once.
  // When what it was made from changed, one request is told to render it anew (`renew`) and the
  // others are given the kept bytes meanwhile (never without a stale bound).
  struct Found {
    std::shared_ptr<const Answer> answer;  // null: the request renders
    bool renew = false;
  };
  Found Look(std::string_view key);
  std::shared_ptr<const Answer> FindAnswer(std::string_view key) { return Look(key).answer; }
  // Keeps `answer` for `key`, made from what `trace` noted, unless that changed meanwhile
  // (false then).
  bool KeepAnswer(std::string_view key, Answer answer, const Trace& trace);
  // The request told to renew `key` kept nothing, answering `status` (0: nothing): the outdated
  // answer goes when the content now makes an answer of its own (a page that went), and is
  // answered on and renewed by a later request when the render failed (the content server, a
  // client that left, a 5xx) or the content changed again meanwhile.
  void Unrenewed(std::string_view key, const Trace& trace, int status);

  // Runs `render` for `key`, an answer Look did not find, once however many requests want it
  // at the same moment: the others wait for it and are given what it returned (whether it kept
  // the answer).
  bool RenderOnce(const std::string& key, const std::function<bool()>& render);
  // How many requests share the render of `key` that runs now; 0 when none runs.
  int Rendering(const std::string& key);

  // Without the store's lock.
  Counters Stats() const;
  // Returns once the refreshes queued so far, and those they queued, are done.
  void WaitRefreshes();
  // Whether the listing of `path` is kept and may still be answered (fresh, or stale within
  // its bound), so a page built on it needs no read.
  bool CanAnswer(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::cache
