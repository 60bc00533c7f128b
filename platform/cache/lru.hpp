#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::cache {

// Values by key within a bound of bytes, the least recently used first out. Not locked: the
// owner's lock guards it. What leaves is handed back, so that the owner frees it after letting
// go of its lock.
template <class V>
class Lru {
 public:
  // Where a value waits: kHot in front, where every use puts it; kCold behind every hot one,
  // the first to go, and making room only among the cold (work done before anyone asked).
  enum class Rank { kHot, kCold };

  explicit Lru(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Null when absent; Use also moves it to the front.
  V* Find(std::string_view key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  const V* Find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  V* Use(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    MoveToFront(it->second);
    return &it->second->value;
  }

  // Replaces what `key` held; makes room as `rank` may. A value larger than the whole bound
  // (which takes nothing else along), or a cold one that finds no cold room, is not kept and
  // comes back with what left.
  std::vector<V> Put(std::string key, V value, std::size_t bytes, Rank rank = Rank::kHot) {
    std::vector<V> out;
    if (auto old = Erase(key)) out.push_back(std::move(*old));
    if (bytes > max_bytes_) {
      out.push_back(std::move(value));
      return out;
    }
    while (bytes_ + bytes > max_bytes_ && !order_.empty() && (rank == Rank::kHot || order_.back().rank == Rank::kCold)) {
      out.push_back(TakeLast());
    }
    if (bytes_ + bytes > max_bytes_) {
      out.push_back(std::move(value));
      return out;
    }
    const auto at = rank == Rank::kHot ? order_.begin() : order_.end();
    const auto node = order_.insert(at, Node{std::move(key), std::move(value), bytes, rank});
    index_.emplace(node->key, node);
    bytes_ += bytes;
    return out;
  }

  // A kept value grew or shrank; EvictOver brings the bound back.
  void Resize(std::string_view key, std::size_t bytes) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    bytes_ = bytes_ - it->second->bytes + bytes;
    it->second->bytes = bytes;
  }

  std::optional<V> Erase(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V value = std::move(it->second->value);
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
    return value;
  }

  // The keys that begin with `prefix`, in order.
  std::vector<std::string> KeysWithPrefix(std::string_view prefix) const {
    std::vector<std::string> keys;
    for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix); ++it) {
      keys.emplace_back(it->first);
    }
    return keys;
  }

  // Takes values from the least recently used end until the bound holds. `spare` may keep a
  // value that was used without a move to the front (true: it goes to the front instead);
  // each value is spared once a call at most.
  std::vector<V> EvictOver(const std::function<bool(V&)>& spare = {}) {
    std::vector<V> out;
    std::size_t spared = 0;
    while (bytes_ > max_bytes_ && !order_.empty()) {
      if (spare && spared < order_.size() && spare(order_.back().value)) {
        ++spared;
        MoveToFront(std::prev(order_.end()));
        continue;
      }
      out.push_back(TakeLast());
    }
    return out;
  }

  std::size_t Bytes() const { return bytes_; }
  std::size_t Size() const { return order_.size(); }
  std::size_t MaxBytes() const { return max_bytes_; }

 private:
  struct Node {
    std::string key;
    V value;
    std::size_t bytes;
    Rank rank;
  };
  using Order = std::list<Node>;

  void MoveToFront(typename Order::iterator node) {
    node->rank = Rank::kHot;
    order_.splice(order_.begin(), order_, node);
  }

  V TakeLast() {
    Node& last = order_.back();
    V value = std::move(last.value);
    bytes_ -= last.bytes;
    index_.erase(last.key);
    order_.pop_back();
    return value;
  }

  const std::size_t max_bytes_;
  Order order_;  // most recently used first, cold values last
  std::map<std::string_view, typename Order::iterator, std::less<>> index_;  // keys live in the nodes
  std::size_t bytes_ = 0;
};

}  // namespace platform::cache
