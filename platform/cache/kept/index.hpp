#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/cache/kept/entry.hpp"

namespace platform::cache::kept {

// The kept answers by key, for requests to find without the store's lock: the keys are spread
// over shards, each with a lock of its own that readers share, so that requests for different
// answers never meet and requests for one answer only read together. Changed with the store's
// lock held.
class AnswerIndex {
 public:
  std::shared_ptr<KeptAnswer> Find(std::string_view key) const {
    const Shard& s = ShardOf(key);
    std::shared_lock lock(s.mu);
    const auto it = s.answers.find(key);
    return it == s.answers.end() ? nullptr : it->second;
  }
  void Set(std::shared_ptr<KeptAnswer> a) {
    Shard& s = ShardOf(a->key);
    std::unique_lock lock(s.mu);
    s.answers.insert_or_assign(a->key, std::move(a));
  }
  // Takes `a` out, unless another answer has taken its key meanwhile.
  void Erase(const KeptAnswer& a) {
    Shard& s = ShardOf(a.key);
    std::unique_lock lock(s.mu);
    if (const auto it = s.answers.find(a.key); it != s.answers.end() && it->second.get() == &a) s.answers.erase(it);
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<KeptAnswer>, Hash, std::equal_to<>> answers;
  };
  Shard& ShardOf(std::string_view key) { return shards_[Hash{}(key) % kShards]; }
  const Shard& ShardOf(std::string_view key) const { return shards_[Hash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace platform::cache::kept
