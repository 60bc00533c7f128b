#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cache/lru.hpp"

namespace imageservice {

// Converted images by key, least recently used first out, bounded in bytes. Safe for
// concurrent use.
class VariantCache {
 public:
  struct Entry {
    std::string source_etag;  // the content server's tag of the file it was made from
    std::string content_type;
    std::string bytes;
    // Names `bytes` for platform::http::ResponseWriter::WriteImmutable: set as the entry is made.
    std::uint64_t identity = 0;
    // When the content server last said the source is unchanged, in ticks of the service's
    // clock; moved on by a revalidation that finds it so.
    mutable std::atomic<std::int64_t> checked{0};
  };
  // Made ahead of visitors: kept only where it displaces nothing but other such entries, and
  // the first to go when room is needed, until a visitor uses it.
  enum class Kind { kVisited, kPrepared };

  explicit VariantCache(std::size_t max_bytes) : lru_(max_bytes) {}

  // Null when absent; a hit becomes the most recently used.
  std::shared_ptr<const Entry> Get(const std::string& key);
  // The same, without counting as a use.
  std::shared_ptr<const Entry> Peek(const std::string& key) const;
  // Replaces what the key held; evicts from the least recently used end until the bound
  // holds again. An entry larger than the whole bound is not kept.
  void Put(const std::string& key, std::shared_ptr<const Entry> entry, Kind kind = Kind::kVisited);
  void Erase(const std::string& key);

  // What the entries cost: their bytes, texts and a fixed share for the bookkeeping.
  std::size_t Bytes() const;
  std::size_t Size() const;
  std::size_t MaxBytes() const { return lru_.MaxBytes(); }

  static std::size_t Cost(const std::string& key, const Entry& entry);

 private:
  mutable std::mutex mu_;
  platform::cache::Lru<std::shared_ptr<const Entry>> lru_;  // prepared entries kept cold
};

// The conversions that run at once, and the visitors that wait for one, both bounded. Work
// done ahead of visitors runs only in a free slot while no visitor waits.
class ConversionGate {
 public:
  ConversionGate(int slots, int max_waiting) : free_(slots), max_waiting_(max_waiting) {}

  // Waits for a slot; false at once, without waiting, when `max_waiting` visitors wait already.
  bool EnterVisitor();
  // Waits for a slot that no visitor waits for; false once CloseAhead ran.
  bool EnterAhead();
  void CloseAhead();
  void Leave();

  int Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int free_;
  const int max_waiting_;
  bool ahead_closed_ = false;
  std::atomic<int> waiting_{0};
};

}  // namespace imageservice
