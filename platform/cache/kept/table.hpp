#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cache/kept/entry.hpp"
#include "platform/cache/lru.hpp"

namespace platform::cache::kept {

// The entries by key: those being read for the first time, and those kept, within the bound
// of bytes, the least recently used first out. Not locked: the store's lock guards it.
class Table {
 public:
  // `dropped` is told of every entry that goes (evicted, replaced, removed) before it is kGone.
  Table(std::size_t max_bytes, std::function<void(Entry&)> dropped)
      : kept_(max_bytes), dropped_(std::move(dropped)) {}

  // A kept or loading entry; null when there is none.
  std::shared_ptr<Entry> Find(Kind kind, std::string_view path) const { return Find(Key(kind, path)); }
  std::shared_ptr<Entry> Find(std::string_view key) const;
  // A new entry in kLoading, which requests for its key wait for.
  std::shared_ptr<Entry> StartLoad(Kind kind, std::string_view path);
  // A loading entry becomes kept, or a kept one has a new value: its cost is counted anew.
  // Returns how many entries went for the bound.
  std::size_t Keep(const std::shared_ptr<Entry>& e);
  void Use(Entry& e, std::int64_t now) {
    kept_.Use(e.key);
    e.front_at = now;
  }
  // Takes the entry out: it is kGone, and every answer made from it is void.
  void Remove(std::string_view key);
  // Every entry below `folder` (listings and files); `keep` stays.
  void RemoveBelow(std::string_view folder, const Entry* keep = nullptr);

  std::size_t Bytes() const { return kept_.Bytes(); }
  std::size_t Size() const { return kept_.Size() + loading_.size(); }

 private:
  void Drop(Entry& e);

  Lru<std::shared_ptr<Entry>> kept_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> loading_;
  std::function<void(Entry&)> dropped_;
};

}  // namespace platform::cache::kept
