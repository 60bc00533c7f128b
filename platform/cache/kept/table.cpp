#include "platform/cache/kept/table.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace platform::cache::kept {
namespace {

// Besides its bytes, what a kept entry costs: its index and list nodes and its record.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::size_t kFileInfoOverhead = sizeof(webdav::FileInfo);
// An answer's record of one entry it was made from.
constexpr std::size_t kMadeFromOverhead = 48;
constexpr std::size_t kFieldOverhead = 32;

std::size_t ListingBytes(const std::vector<webdav::FileInfo>& entries) {
  std::size_t n = 0;
  for (const webdav::FileInfo& e : entries) {
    n += kFileInfoOverhead + e.name.size() + e.path.size() + e.content_type.size() + e.modified.size() + e.etag.size();
  }
  return n;
}

// Used since it was last put in front: an answer requests found without the store's lock, or
// content such an answer was made from.
bool UsedSince(Entry& e) {
  std::int64_t used = e.kept ? e.kept->used.load(std::memory_order_relaxed) : 0;
  for (const auto& weak : e.dependents) {
    if (const auto a = weak.lock()) used = std::max(used, a->used.load(std::memory_order_relaxed));
  }
  if (used <= e.front_at) return false;
  e.front_at = used;
  return true;
}

}  // namespace

std::string Digest(const std::vector<std::string_view>& pieces, std::size_t bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view p : pieces) {
    EVP_DigestUpdate(ctx, p.data(), p.size());
    EVP_DigestUpdate(ctx, "", 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return text::Hex(md, std::min<std::size_t>(bytes, n));
}

std::string Key(Kind kind, std::string_view path) {
  std::string key(1, static_cast<char>(kind));
  key.append(path);
  return key;
}

Value Value::Listing(std::vector<webdav::FileInfo> listed) {
  std::vector<std::string_view> pieces;
  pieces.reserve(listed.size() * 6 + 1);
  pieces.push_back("listing");
  for (const webdav::FileInfo& e : listed) {
    // A file written in the last second has a weak tag that turns strong a second later: the
    // same content, which must not count as a change (the pages name a picture's version by
    // its tag without the mark too).
    pieces.insert(pieces.end(), {e.path, e.content_type, http::Weakless(e.etag), e.modified, e.dir ? "d" : "f", e.name});
  }
  Value v;
  v.digest = Digest(pieces);
  v.entries = std::make_shared<const std::vector<webdav::FileInfo>>(std::move(listed));
  return v;
}

Value Value::File(std::string body, std::string etag) {
  Value v;
  v.digest = Digest({"file", body});
  v.body = std::make_shared<const std::string>(std::move(body));
  v.etag = std::move(etag);
  return v;
}

Value Value::Refused(const Error& err) {
  Value v;
  v.refused = err;
  v.digest = "refused " + std::to_string(err.Code());
  return v;
}

std::size_t Entry::Bytes() const {
  std::size_t n = kEntryOverhead + key.size() + value.etag.size() + value.digest.size();
  if (value.entries) n += ListingBytes(*value.entries);
  if (value.body) n += value.body->size();
  n += dependents.size() * kMadeFromOverhead;
  if (kept && kept->answer) {
    const Answer& a = *kept->answer;
    n += kept->key.size() + a.body.size() + a.etag.size() + kept->made_from.size() * kMadeFromOverhead;
    for (const auto& [k, v] : a.header) n += k.size() + v.size() + kFieldOverhead;
  }
  return n;
}

std::shared_ptr<Entry> Table::Find(std::string_view key) const {
  if (const auto it = loading_.find(key); it != loading_.end()) return it->second;
  // A look, not a use: the callers say when an entry is used.
  const std::shared_ptr<Entry>* e = kept_.Find(key);
  return e == nullptr ? nullptr : *e;
}

std::shared_ptr<Entry> Table::StartLoad(Kind kind, std::string_view path) {
  auto e = std::make_shared<Entry>();
  e->key = Key(kind, path);
  e->kind = kind;
  e->load = std::make_shared<Load>();
  loading_.emplace(e->key, e);
  return e;
}

std::size_t Table::Keep(const std::shared_ptr<Entry>& e) {
  std::size_t gone = 0;
  if (kept_.Find(e->key) != nullptr) {
    kept_.Resize(e->key, e->Bytes());
  } else {
    loading_.erase(e->key);
    for (const auto& left : kept_.Put(e->key, e, e->Bytes())) {
      Drop(*left);
      ++gone;
    }
  }
  for (const auto& left : kept_.EvictOver([](std::shared_ptr<Entry>& v) { return UsedSince(*v); })) {
    Drop(*left);
    ++gone;
  }
  return gone;
}

void Table::Remove(std::string_view key) {
  std::shared_ptr<Entry> e;
  if (const auto it = loading_.find(key); it != loading_.end()) {
    e = std::move(it->second);
    loading_.erase(it);
  } else if (auto kept = kept_.Erase(key)) {
    e = std::move(*kept);
  } else {
    return;
  }
  Drop(*e);
}

void Table::Drop(Entry& e) {
  if (e.phase == Phase::kGone) return;
  if (dropped_) dropped_(e);
  e.phase = Phase::kGone;
  e.value = Value{};
  e.kept.reset();
  e.dependents.clear();
  e.checks.clear();
}

void Table::RemoveBelow(std::string_view folder, const Entry* keep) {
  for (const Kind kind : {Kind::kListing, Kind::kFile}) {
    const std::string prefix = Key(kind, folder);
    std::vector<std::string> keys = kept_.KeysWithPrefix(prefix);
    for (auto it = loading_.lower_bound(prefix); it != loading_.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
    for (const std::string& key : keys) {
      const auto e = Find(key);
      if (e != nullptr && e.get() != keep) Remove(key);
    }
  }
}

}  // namespace platform::cache::kept
