#include "platform/cache/store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/blocking/blocking.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::cache {

using webdav::FileInfo;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Besides its bytes, what a kept entry costs: its map node, list node and record.
constexpr std::size_t kEntryOverhead = 256;
constexpr std::size_t kFileInfoOverhead = sizeof(FileInfo);
// The outage's Warn line is repeated at most this often while it lasts.
constexpr std::chrono::seconds kOutageLogEvery{60};

thread_local Trace* current_trace = nullptr;

// SHA-256 over the pieces, each followed by a NUL so that no two splits of one text agree.
std::string Digest(const std::vector<std::string_view>& pieces, std::size_t bytes = 16) {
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

std::string ListingDigest(const std::vector<FileInfo>& entries) {
  std::vector<std::string_view> pieces;
  pieces.reserve(entries.size() * 6 + 1);
  pieces.push_back("listing");
  for (const FileInfo& e : entries) {
    // A server may call a tag weak only for a while (Apache, while the file is less than a
    // second old); the content is the same.
    pieces.insert(pieces.end(), {e.path, e.content_type, http::Weakless(e.etag), e.modified, e.dir ? "d" : "f"});
    pieces.push_back(e.name);
  }
  return Digest(pieces);
}

std::size_t ListingBytes(const std::vector<FileInfo>& entries) {
  std::size_t n = 0;
  for (const FileInfo& e : entries) {
    n += kFileInfoOverhead + e.name.size() + e.path.size() + e.content_type.size() + e.modified.size() +
         e.etag.size();
  }
  return n;
}

// The server answered, and what it said is true for max_age: a 4xx, but for the two that say
// "not now" (408 Request Timeout, 429 Too Many Requests), which fail like a 5xx.
bool IsAnswer(const Error& err) {
  const int code = err.Code();
  return code >= 400 && code < 500 && code != 408 && code != 429;
}

// "/a/b/" and "/a/b" are named "b" in the listing of "/a/".
std::pair<std::string_view, std::string_view> ParentAndName(std::string_view path) {
  std::string_view p = path;
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() <= 1) return {};
  return {path.substr(0, slash + 1), p.substr(slash + 1)};
}

}  // namespace

namespace detail {

enum class Kind : char { kListing = 'L', kFile = 'F', kAnswer = 'A' };

// An entry's life: read once (kLoading) while its waiters wait, then kept; past max_age a
// refresh is queued and runs (kRefreshing); a failed refresh leaves it kFailing until the next
// try; evicted or replaced, it is kGone and every answer made from it is void.
enum class Phase : char { kLoading, kKept, kRefreshing, kFailing, kGone };

struct Value {
  std::shared_ptr<const std::vector<FileInfo>> entries;  // a listing
  std::shared_ptr<const std::string> body;               // a file
  Error refused;      // a 4xx the server gave: kept as the answer
  std::string etag;   // a file's tag, for the conditional refresh
  std::string digest;  // what changes when the content does
};

struct Load {
  std::condition_variable done_cv;
  bool done = false;
  Value value;
  Error err;  // a failure that is not kept
};

struct Entry {
  std::string key;  // the kind's letter and the path, or "A" and the answer's key
  Kind kind = Kind::kListing;
  Phase phase = Phase::kLoading;
  Value value;
  TimePoint validated{};  // when the server last confirmed the value
  TimePoint retry_at{};   // kFailing: the next refresh
  std::size_t bytes = 0;
  std::list<Entry*>::iterator lru;
  bool listed = false;  // in the LRU list and counted in the bytes
  std::shared_ptr<Load> load;
  // An answer's content: the entries it was made from, with their digests then.
  std::shared_ptr<const Answer> answer;
  std::vector<std::pair<std::shared_ptr<Entry>, std::string>> made_from;
  std::uint64_t epoch = 0;
  TimePoint fresh_until{};

  std::string_view Path() const { return std::string_view(key).substr(1); }
};

}  // namespace detail

using detail::Entry;
using detail::Kind;
using detail::Load;
using detail::Phase;
using detail::Value;

Trace::Trace() : outer_(current_trace) { current_trace = this; }
Trace::~Trace() { current_trace = outer_; }

std::string Trace::Tag(std::string_view variant) const {
  std::vector<std::pair<std::string_view, std::string_view>> read;
  read.reserve(read_.size());
  for (const std::size_t i : read_) read.emplace_back(deps_[i].first->key, deps_[i].second);
  std::sort(read.begin(), read.end());
  std::vector<std::string_view> pieces{"answer", variant};
  for (const auto& [key, digest] : read) pieces.insert(pieces.end(), {key, digest});
  return "\"" + Digest(pieces) + "\"";
}

struct Store::Impl {
  std::shared_ptr<webdav::Client> client;
  Options options;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  std::list<Entry*> lru;  // most recently used first
  std::size_t bytes = 0;
  // Moves on every change of kept content, so a kept answer whose epoch is current and that is
  // fresh needs no look at what it was made from.
  std::uint64_t epoch = 1;

  // The refreshes to run, by key, and the thread that runs them.
  std::deque<std::string> jobs;
  std::condition_variable jobs_cv;
  bool stopping = false;
  std::thread refresher;

  struct {
    std::atomic<std::uint64_t> hits{0}, stale{0}, misses{0}, coalesced{0}, unlisted{0}, answer_hits{0},
        evicted{0}, kept_bytes{0}, entries{0}, ok{0}, not_modified{0}, refused{0}, failed{0};
    std::atomic<bool> failing{false};
  } counters;

  // The outage: since when, the first failure, the stale answers since the last line.
  std::mutex outage_mu;
  bool out = false;
  TimePoint out_since{}, out_logged{};
  Error out_first;
  std::uint64_t out_stale = 0, out_stale_total = 0;

  Impl(std::shared_ptr<webdav::Client> c, Options o) : client(std::move(c)), options(std::move(o)) {
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
    options.parallel = std::max(options.parallel, 1);
    refresher = std::thread([this] { RefreshLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    jobs_cv.notify_all();
    refresher.join();
  }

  TimePoint Now() const { return options.clock(); }
  bool Fresh(const Entry& e, TimePoint now) const { return now < e.validated + options.max_age; }
  bool Answerable(const Entry& e, TimePoint now) const {
    return e.phase != Phase::kLoading && e.phase != Phase::kGone &&
           now <= e.validated + options.max_age + options.stale_if_error;
  }

  // --- the kept entries (mu held) ---

  std::shared_ptr<Entry> Find(Kind kind, std::string_view path) const {
    std::string key(1, static_cast<char>(kind));
    key.append(path);
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second;
  }

  void Touch(Entry& e) {
    if (e.listed) lru.splice(lru.begin(), lru, e.lru);
  }

  void Account(Entry& e, std::size_t bytes_now) {
    if (e.listed) {
      bytes -= e.bytes;
    } else {
      lru.push_front(&e);
      e.lru = lru.begin();
      e.listed = true;
    }
    e.bytes = bytes_now;
    bytes += e.bytes;
    counters.kept_bytes.store(bytes, std::memory_order_relaxed);
  }

  // Takes the entry out: its answers are void from now on.
  void Remove(const std::string& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) return;
    Entry& e = *it->second;
    if (e.listed) {
      lru.erase(e.lru);
      bytes -= e.bytes;
      e.listed = false;
    }
    e.phase = Phase::kGone;
    e.value = Value{};
    e.answer.reset();
    e.made_from.clear();
    entries.erase(it);
    ++epoch;
    counters.kept_bytes.store(bytes, std::memory_order_relaxed);
    counters.entries.store(entries.size(), std::memory_order_relaxed);
  }

  void Evict() {
    auto it = lru.end();
    while (bytes > options.max_bytes && it != lru.begin()) {
      const auto victim = std::prev(it);
      Remove((*victim)->key);  // `it` stays valid: only the victim leaves the list
      counters.evicted.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The entries below a folder that left its listing, or whose own listing is gone; `keep`
  // stays.
  void RemoveBelow(std::string_view folder, const Entry* keep = nullptr) {
    for (const Kind kind : {Kind::kListing, Kind::kFile}) {
      std::string prefix(1, static_cast<char>(kind));
      prefix.append(folder);
      for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.starts_with(prefix);) {
        if (it->second.get() == keep) {
          ++it;
          continue;
        }
        const std::string key = (it++)->first;
        Remove(key);
      }
    }
  }

  // `read`: the request's own read, rather than the look at a folder's listing for a name.
  void Note(const std::shared_ptr<Entry>& e, bool read) {
    Trace* t = current_trace;
    if (t == nullptr) return;
    std::size_t i = 0;
    while (i < t->deps_.size() && t->deps_[i].first != e) ++i;
    if (i == t->deps_.size()) t->deps_.emplace_back(e, e->value.digest);
    if (read && std::find(t->read_.begin(), t->read_.end(), i) == t->read_.end()) t->read_.push_back(i);
  }

  void NoteFailure() {
    if (current_trace != nullptr) current_trace->failed_ = true;
  }

  // A use of a kept entry past max_age: its one refresh is queued.
  void Refresh(Entry& e, TimePoint now) {
    if (e.phase == Phase::kKept || (e.phase == Phase::kFailing && now >= e.retry_at)) {
      e.phase = Phase::kRefreshing;
      jobs.push_back(e.key);
      jobs_cv.notify_one();
    }
  }

  // A kept entry answered: fresh, or stale with its refresh queued. `count`: a request's own
  // read rather than the look at its folder.
  void Used(const std::shared_ptr<Entry>& e, TimePoint now, bool count) {
    Touch(*e);
    Note(e, count);
    const bool fresh = Fresh(*e, now);
    if (count) (fresh ? counters.hits : counters.stale).fetch_add(1, std::memory_order_relaxed);
    if (fresh) return;
    if (e->phase == Phase::kFailing) StaleThroughOutage(now);
    Refresh(*e, now);
  }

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
    std::shared_ptr<Load> load;
  };

  static Error Missing(Kind kind, std::string_view path) {
    const std::string op = kind == Kind::kListing ? "propfind " : "get ";
    return NewError(op + std::string(path) + ": 404 " + std::string(text::StatusText(404)), 404);
  }

  static Outcome Of(const Value& v) { return Outcome{v, v.refused}; }

  Step Begin(Kind kind, std::string_view path) {
    const TimePoint now = Now();
    std::lock_guard lock(mu);
    Step step;
    std::string parent_etag;
    // A name that the nearest kept listing above it does not hold is missing: no request.
    const std::string_view folder = ParentAndName(path).first;
    for (auto [parent, name] = ParentAndName(path); !parent.empty(); std::tie(parent, name) = ParentAndName(parent)) {
      const auto up = Find(Kind::kListing, parent);
      if (up == nullptr || !Answerable(*up, now)) continue;
      Used(up, now, false);
      const FileInfo* found = nullptr;
      if (up->value.entries) {
        for (const FileInfo& e : *up->value.entries) {
          if (e.name == name) found = &e;
        }
      }
      if (found == nullptr) {
        counters.unlisted.fetch_add(1, std::memory_order_relaxed);
        step.out.err = Missing(kind, path);
        return step;
      }
      if (parent == folder) parent_etag = found->etag;
      break;
    }
    std::string key(1, static_cast<char>(kind));
    key.append(path);
    if (const auto it = entries.find(key); it != entries.end()) {
      Entry& e = *it->second;
      if (e.phase == Phase::kLoading) {
        counters.coalesced.fetch_add(1, std::memory_order_relaxed);
        step.what = Step::What::kWait;
        step.entry = it->second;
        step.load = e.load;
        return step;
      }
      if (Answerable(e, now)) {
        Used(it->second, now, true);
        step.out = Of(e.value);
        return step;
      }
      Remove(key);  // past every bound: read anew
    }
    auto e = std::make_shared<Entry>();
    e->key = std::move(key);
    e->kind = kind;
    e->load = std::make_shared<Load>();
    e->value.etag = std::move(parent_etag);
    entries.emplace(e->key, e);
    counters.misses.fetch_add(1, std::memory_order_relaxed);
    step.what = Step::What::kRead;
    step.entry = std::move(e);
    step.load = step.entry->load;
    return step;
  }

  Outcome Await(const Step& step) {
    WillBlock();  // another request's read: a round trip to the server
    std::unique_lock lock(mu);
    step.load->done_cv.wait(lock, [&] { return step.load->done; });
    if (step.load->err) {
      NoteFailure();
      return Outcome{{}, step.load->err};
    }
    // An entry that left meanwhile cannot be named in a tag: what is made from it is not kept.
    if (step.entry->phase != Phase::kGone) {
      Note(step.entry, true);
    } else {
      NoteFailure();
    }
    return Of(step.load->value);
  }

  // The read of a loading entry came back: it is kept, or dropped when the server failed.
  Outcome Finish(const std::shared_ptr<Entry>& entry, Value value, Error err) {
    const bool failed = Heard(err, false);
    const TimePoint now = Now();
    std::unique_lock lock(mu);
    const std::shared_ptr<Load> held = entry->load;  // the entry lets go of it below
    Load& load = *held;
    if (failed) {
      load.err = err;
      NoteFailure();
      if (entry->phase != Phase::kGone) Remove(entry->key);
    } else {
      if (err) value = Value{nullptr, nullptr, err, "", "refused " + std::to_string(err.Code())};
      load.value = value;
      if (entry->phase != Phase::kGone) {
        entry->value = std::move(value);
        entry->phase = Phase::kKept;
        entry->validated = now;
        Account(*entry, Size(*entry));
        counters.entries.store(entries.size(), std::memory_order_relaxed);
        Note(entry, true);
        Evict();
      } else {
        NoteFailure();  // left meanwhile: not in any tag
      }
    }
    load.done = true;
    entry->load.reset();
    load.done_cv.notify_all();
    lock.unlock();
    return failed ? Outcome{{}, err} : Of(load.value);
  }

  static std::size_t Size(const Entry& e) {
    std::size_t n = kEntryOverhead + e.key.size() + e.value.etag.size() + e.value.digest.size();
    if (e.value.entries) n += ListingBytes(*e.value.entries);
    if (e.value.body) n += e.value.body->size();
    if (e.answer) {
      n += e.answer->body.size() + e.answer->etag.size() + e.made_from.size() * 48;
      for (const auto& [k, v] : e.answer->header) n += k.size() + v.size() + 32;
    }
    return n;
  }

  static Value ListingValue(std::vector<FileInfo> listed) {
    Value v;
    v.digest = ListingDigest(listed);
    v.entries = std::make_shared<const std::vector<FileInfo>>(std::move(listed));
    return v;
  }

  static Value FileValue(std::string body, std::string etag) {
    Value v;
    v.digest = Digest({"file", body});
    v.body = std::make_shared<const std::string>(std::move(body));
    v.etag = std::move(etag);
    return v;
  }

  Outcome Get(Kind kind, std::string_view path) {
    Step step = Begin(kind, path);
    if (step.what == Step::What::kAnswered) return step.out;
    if (step.what == Step::What::kWait) return Await(step);
    if (kind == Kind::kListing) {
      auto [listed, err] = client->ReadDir(path);
      return Finish(step.entry, err ? Value{} : ListingValue(std::move(listed)), err);
    }
    // A conditional read without a tag: the same request as a plain read, and its tag with it.
    auto [c, err] = client->ReadIfNoneMatch(path, "");
    std::string etag = c.etag.empty() ? step.entry->value.etag : c.etag;
    return Finish(step.entry, err ? Value{} : FileValue(std::move(c.file.content), std::move(etag)), err);
  }

  // --- refreshing ---

  void RefreshLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) return;
      std::vector<std::string> round(jobs.begin(), jobs.end());
      jobs.clear();
      lock.unlock();
      RunRound(round);
      lock.lock();
    }
  }

  // The refreshes queued at one moment go out together, up to `parallel` at once.
  void RunRound(const std::vector<std::string>& round) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < round.size();) RefreshOne(round[i]);
    };
    const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(options.parallel), round.size()) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }

  void RefreshOne(const std::string& key) {
    Kind kind;
    std::string path, etag;
    {
      std::lock_guard lock(mu);
      const auto it = entries.find(key);
      if (it == entries.end() || it->second->phase != Phase::kRefreshing) return;
      kind = it->second->kind;
      path = it->second->Path();
      etag = it->second->value.refused ? "" : it->second->value.etag;
    }
    Value value;
    Error err;
    bool unchanged = false;
    if (kind == Kind::kListing) {
      auto [listed, lerr] = client->ReadDir(path);
      err = lerr;
      if (!err) value = ListingValue(std::move(listed));
    } else {
      auto [c, cerr] = client->ReadIfNoneMatch(path, etag);
      err = cerr;
      unchanged = !err && c.not_modified;
      if (!err && !unchanged) value = FileValue(std::move(c.file.content), c.etag.empty() ? etag : c.etag);
    }
    const bool failed = Heard(err, unchanged);
    const TimePoint now = Now();
    std::vector<std::string> changed;
    {
      std::lock_guard lock(mu);
      const auto it = entries.find(key);
      if (it == entries.end() || it->second->phase != Phase::kRefreshing) return;
      Entry& e = *it->second;
      if (failed) {
        e.phase = Phase::kFailing;
        e.retry_at = now + options.max_age;
        return;
      }
      e.phase = Phase::kKept;
      e.validated = now;
      if (unchanged) return;
      if (err) value = Value{nullptr, nullptr, err, "", "refused " + std::to_string(err.Code())};
      if (value.digest == e.value.digest) return;
      if (options.on_change) changed = Changes(e, value);
      if (kind == Kind::kListing) Pruned(e, value);
      e.value = std::move(value);
      ++epoch;
      Account(e, Size(e));
      Evict();
    }
    for (const std::string& path : changed) options.on_change(path);
  }

  // What the change hook hears of an entry that changed: its path, and for a listing each name
  // that came or went.
  static std::vector<std::string> Changes(const Entry& e, const Value& next) {
    std::vector<std::string> out{std::string(e.Path())};
    if (e.kind != Kind::kListing) return out;
    static const std::vector<FileInfo> kNone;
    const std::vector<FileInfo>& before = e.value.entries ? *e.value.entries : kNone;
    const std::vector<FileInfo>& after = next.entries ? *next.entries : kNone;
    const auto named = [](const std::vector<FileInfo>& in, const FileInfo& f) {
      return std::any_of(in.begin(), in.end(), [&](const FileInfo& g) { return g.name == f.name; });
    };
    for (const auto* side : {&before, &after}) {
      const auto& other = side == &before ? after : before;
      for (const FileInfo& f : *side) {
        if (!named(other, f)) out.push_back(std::string(e.Path()) + f.name + (f.dir ? "/" : ""));
      }
    }
    return out;
  }

  // What a folder's new listing no longer names goes, with everything below it; a folder that
  // is gone takes everything below it along.
  void Pruned(const Entry& e, const Value& next) {
    const std::string folder(e.Path());
    if (!next.entries) {
      RemoveBelow(folder, &e);
      return;
    }
    if (!e.value.entries) return;
    for (const FileInfo& old : *e.value.entries) {
      const bool still = std::any_of(next.entries->begin(), next.entries->end(),
                                     [&](const FileInfo& n) { return n.name == old.name; });
      if (still) continue;
      Remove("F" + folder + old.name);
      RemoveBelow(folder + old.name + "/");
    }
  }

  // --- the content server's health, told once a minute while it fails ---

  // The content server's answer to one request, counted and told to the health; true when it
  // failed.
  bool Heard(const Error& err, bool unchanged) {
    CountOrigin(err, unchanged);
    const bool failed = err && !IsAnswer(err);
    if (failed) {
      Failed(err);
    } else {
      Answered();
    }
    return failed;
  }

  void CountOrigin(const Error& err, bool unchanged) {
    if (!err) {
      (unchanged ? counters.not_modified : counters.ok).fetch_add(1, std::memory_order_relaxed);
    } else if (IsAnswer(err)) {
      counters.refused.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters.failed.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void Failed(const Error& err) {
    const TimePoint now = Now();
    std::unique_lock lock(outage_mu);
    counters.failing.store(true, std::memory_order_relaxed);
    if (!out) {
      out = true;
      out_since = now;
      out_first = err;
      out_stale = out_stale_total = 0;
      out_logged = now;
      lock.unlock();
      log::Warn("content server failing, answering what was kept", "stale", 0, "err", err);
      return;
    }
    MaybeLogOutage(lock, now);
  }

  void StaleThroughOutage(TimePoint now) {
    std::unique_lock lock(outage_mu);
    if (!out) return;
    ++out_stale;
    ++out_stale_total;
    MaybeLogOutage(lock, now);
  }

  void MaybeLogOutage(std::unique_lock<std::mutex>& lock, TimePoint now) {
    if (now - out_logged < kOutageLogEvery) return;
    out_logged = now;
    const std::uint64_t stale = out_stale;
    out_stale = 0;
    const Error first = out_first;
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - out_since);
    lock.unlock();
    log::Warn("content server failing, answering what was kept", "stale", stale, "err", first, "for", since);
  }

  void Answered() {
    if (!counters.failing.load(std::memory_order_relaxed)) return;
    const TimePoint now = Now();
    std::unique_lock lock(outage_mu);
    counters.failing.store(false, std::memory_order_relaxed);
    if (!out) return;
    out = false;
    const std::uint64_t stale = out_stale_total;
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - out_since);
    lock.unlock();
    log::Info("content server answers again", "stale", stale, "after", since);
  }
};

namespace {

// Reads of one request that go out together: kept entries are answered at once, missing ones
// go to the client's batch, and those that another request is reading are waited for once
// this request's own reads are done.
class CachedReads final : public webdav::Reads {
 public:
  CachedReads(Store::Impl& store, int parallel) : store_(store), parallel_(parallel) {}

  void ReadDir(std::string_view path, ListDone done) override {
    Add(Kind::kListing, path, [done = std::move(done)](const Store::Impl::Outcome& o) {
      done(o.err || !o.value.entries ? std::vector<FileInfo>{} : *o.value.entries, o.err);
    });
  }
  void Read(std::string_view path, ReadDone done) override {
    Add(Kind::kFile, path, [done = std::move(done)](const Store::Impl::Outcome& o) {
      done(o.err || !o.value.body ? std::string() : *o.value.body, o.err);
    });
  }

  void Run() override {
    for (;;) {
      Drain();
      if (own_ > 0) {
        inner_->Run();
        continue;
      }
      if (waiting_.empty()) return;
      std::vector<Waiting> waiting;
      waiting.swap(waiting_);
      for (Waiting& w : waiting) ready_.emplace_back(std::move(w.done), store_.Await(w.step));
    }
  }

 private:
  using Done = std::function<void(const Store::Impl::Outcome&)>;
  struct Waiting {
    Store::Impl::Step step;
    Done done;
  };

  void Add(Kind kind, std::string_view path, Done done) {
    Store::Impl::Step step = store_.Begin(kind, path);
    switch (step.what) {
      case Store::Impl::Step::What::kAnswered:
        ready_.emplace_back(std::move(done), std::move(step.out));
        return;
      case Store::Impl::Step::What::kWait:
        waiting_.push_back(Waiting{std::move(step), std::move(done)});
        return;
      case Store::Impl::Step::What::kRead:
        break;
    }
    if (!inner_) inner_ = store_.client->Together(parallel_);
    ++own_;
    auto entry = step.entry;
    const auto finish = [this, entry, done = std::move(done)](Value value, Error err) {
      --own_;
      ready_.emplace_back(done, store_.Finish(entry, std::move(value), std::move(err)));
      Drain();
    };
    if (kind == Kind::kListing) {
      inner_->ReadDir(path, [finish](std::vector<FileInfo> listed, Error err) {
        finish(err ? Value{} : Store::Impl::ListingValue(std::move(listed)), err);
      });
    } else {
      // The tag the folder's listing gave, read before the file was asked for: never newer
      // than the content.
      inner_->Read(path, [finish, etag = entry->value.etag](std::string body, Error err) {
        finish(err ? Value{} : Store::Impl::FileValue(std::move(body), etag), err);
      });
    }
  }

  // Runs the callbacks of what is answered; they may add more. Not re-entered.
  void Drain() {
    if (draining_) return;
    draining_ = true;
    while (!ready_.empty()) {
      auto [done, out] = std::move(ready_.front());
      ready_.pop_front();
      done(out);
    }
    draining_ = false;
  }

  Store::Impl& store_;
  int parallel_;
  std::unique_ptr<webdav::Reads> inner_;
  int own_ = 0;  // reads of this batch still in the client's batch
  std::deque<std::pair<Done, Store::Impl::Outcome>> ready_;
  std::vector<Waiting> waiting_;
  bool draining_ = false;
};

}  // namespace

Store::Store(std::shared_ptr<webdav::Client> client, Options options)
    : impl_(std::make_unique<Impl>(std::move(client), std::move(options))) {}
Store::~Store() = default;

std::pair<std::vector<FileInfo>, Error> Store::ReadDir(std::string_view path) {
  Impl::Outcome o = impl_->Get(Kind::kListing, path);
  if (o.err || !o.value.entries) return {{}, o.err};
  return {*o.value.entries, {}};
}

std::pair<std::string, Error> Store::Read(std::string_view path) {
  Impl::Outcome o = impl_->Get(Kind::kFile, path);
  if (o.err || !o.value.body) return {{}, o.err};
  return {*o.value.body, {}};
}

std::unique_ptr<webdav::Reads> Store::Together(int parallel) { return std::make_unique<CachedReads>(*impl_, parallel); }

std::shared_ptr<const Answer> Store::FindAnswer(std::string_view key) {
  Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  std::string full = "A";
  full.append(key);
  const auto it = s.entries.find(full);
  if (it == s.entries.end()) return nullptr;
  Entry& a = *it->second;
  if (a.epoch != s.epoch || now >= a.fresh_until) {
    // Something changed somewhere, or a part is past max_age: look at each part.
    TimePoint fresh_until = TimePoint::max();
    for (const auto& [dep, digest] : a.made_from) {
      if (dep->phase == Phase::kGone || dep->value.digest != digest || !s.Answerable(*dep, now)) {
        s.Remove(full);
        return nullptr;
      }
      fresh_until = std::min(fresh_until, dep->validated + s.options.max_age);
    }
    a.epoch = s.epoch;
    a.fresh_until = fresh_until;
  }
  s.Touch(a);
  const bool fresh = now < a.fresh_until;
  for (const auto& [dep, digest] : a.made_from) {
    s.Touch(*dep);
    if (!fresh && !s.Fresh(*dep, now)) {
      if (dep->phase == Phase::kFailing) s.StaleThroughOutage(now);
      s.Refresh(*dep, now);
    }
  }
  (fresh ? s.counters.hits : s.counters.stale).fetch_add(1, std::memory_order_relaxed);
  s.counters.answer_hits.fetch_add(1, std::memory_order_relaxed);
  return a.answer;
}

void Store::KeepAnswer(std::string_view key, Answer answer, const Trace& trace) {
  Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  TimePoint fresh_until = TimePoint::max();
  for (const auto& [dep, digest] : trace.deps_) {
    if (dep->phase == Phase::kGone || dep->value.digest != digest) return;  // changed while it was made
    fresh_until = std::min(fresh_until, dep->validated + s.options.max_age);
  }
  std::string full = "A";
  full.append(key);
  s.Remove(full);
  auto e = std::make_shared<Entry>();
  e->key = std::move(full);
  e->kind = Kind::kAnswer;
  e->phase = Phase::kKept;
  e->validated = now;
  e->answer = std::make_shared<const Answer>(std::move(answer));
  e->made_from = trace.deps_;
  e->epoch = s.epoch;
  e->fresh_until = fresh_until;
  s.entries.emplace(e->key, e);
  s.Account(*e, Impl::Size(*e));
  s.counters.entries.store(s.entries.size(), std::memory_order_relaxed);
  s.Evict();
}

Counters Store::Stats() const {
  const auto& c = impl_->counters;
  const auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  Counters out;
  out.hits = get(c.hits);
  out.stale = get(c.stale);
  out.misses = get(c.misses);
  out.coalesced = get(c.coalesced);
  out.unlisted = get(c.unlisted);
  out.answer_hits = get(c.answer_hits);
  out.evicted = get(c.evicted);
  out.kept_bytes = get(c.kept_bytes);
  out.entries = get(c.entries);
  out.origin_ok = get(c.ok);
  out.origin_not_modified = get(c.not_modified);
  out.origin_refused = get(c.refused);
  out.origin_failed = get(c.failed);
  out.failing = c.failing.load(std::memory_order_relaxed);
  return out;
}

bool Store::CanAnswer(std::string_view path) const {
  const Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  std::string key = "L";
  key.append(path);
  const auto it = s.entries.find(key);
  return it != s.entries.end() && !it->second->value.refused && it->second->value.entries &&
         s.Answerable(*it->second, now);
}

}  // namespace platform::cache
