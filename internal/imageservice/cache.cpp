#include "internal/imageservice/cache.hpp"

namespace imageservice {

std::size_t VariantCache::Cost(const std::string& key, const Entry& entry) {
  // The list node, the index slot and the entry's own allocation, roughly.
  constexpr std::size_t kBookkeeping = 160;
  return key.size() + entry.source_etag.size() + entry.content_type.size() + entry.bytes.size() + kBookkeeping;
}

std::shared_ptr<const VariantCache::Entry> VariantCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void VariantCache::Put(const std::string& key, std::shared_ptr<const Entry> entry) {
  const std::size_t cost = Cost(key, *entry);
  // Freed outside the lock: a large image's bytes go back without holding up readers.
  std::list<Item> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= Cost(key, *it->second->second);
      evicted.splice(evicted.end(), order_, it->second);
      index_.erase(it);
    }
    if (cost > max_bytes_) return;
    while (bytes_ + cost > max_bytes_ && !order_.empty()) {
      const Item& last = order_.back();
      bytes_ -= Cost(last.first, *last.second);
      index_.erase(last.first);
      evicted.splice(evicted.end(), order_, std::prev(order_.end()));
    }
    order_.emplace_front(key, std::move(entry));
    index_[key] = order_.begin();
    bytes_ += cost;
  }
}

std::size_t VariantCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::size_t VariantCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

}  // namespace imageservice
