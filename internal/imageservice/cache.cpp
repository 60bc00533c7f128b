#include "internal/imageservice/cache.hpp"

#include <optional>
#include <vector>

#include "platform/blocking/blocking.hpp"

namespace imageservice {
namespace {

using Rank = platform::cache::Lru<std::shared_ptr<const VariantCache::Entry>>::Rank;

}  // namespace

std::size_t VariantCache::Cost(const std::string& key, const Entry& entry) {
  // The list node, the index slot and the entry's own allocation, roughly.
  constexpr std::size_t kBookkeeping = 160;
  return key.size() + entry.source_etag.size() + entry.content_type.size() + entry.bytes.size() + kBookkeeping;
}

std::shared_ptr<const VariantCache::Entry> VariantCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* e = lru_.Use(key);
  return e == nullptr ? nullptr : *e;
}

std::shared_ptr<const VariantCache::Entry> VariantCache::Peek(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto* e = lru_.Find(key);
  return e == nullptr ? nullptr : *e;
}

void VariantCache::Put(const std::string& key, std::shared_ptr<const Entry> entry, Kind kind) {
  const std::size_t cost = Cost(key, *entry);
  // Freed outside the lock: a large image's bytes go back without holding up readers. The
  // least recently used go first, and prepared work makes room only at its own cost.
  std::vector<std::shared_ptr<const Entry>> left;
  std::lock_guard<std::mutex> lock(mu_);
  left = lru_.Put(key, std::move(entry), cost, kind == Kind::kVisited ? Rank::kHot : Rank::kCold);
}

void VariantCache::Erase(const std::string& key) {
  std::optional<std::shared_ptr<const Entry>> left;
  std::lock_guard<std::mutex> lock(mu_);
  left = lru_.Erase(key);
}

std::size_t VariantCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.Bytes();
}

std::size_t VariantCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.Size();
}

bool ConversionGate::EnterVisitor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ > 0 && waiting_.load(std::memory_order_relaxed) == 0) {
      --free_;
      return true;
    }
    if (waiting_.load(std::memory_order_relaxed) >= max_waiting_) return false;
    waiting_.fetch_add(1, std::memory_order_relaxed);
  }
  platform::WillBlock();  // a turn may come after several conversions
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return free_ > 0; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  --free_;
  return true;
}

bool ConversionGate::EnterAhead() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return ahead_closed_ || (free_ > 0 && waiting_.load(std::memory_order_relaxed) == 0); });
  if (ahead_closed_) return false;
  --free_;
  return true;
}

void ConversionGate::CloseAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ahead_closed_ = true;
  }
  changed_.notify_all();
}

void ConversionGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  changed_.notify_all();
}

}  // namespace imageservice
