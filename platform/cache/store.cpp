/*
 * Answers listings and file reads from a table of kept entries and asks the content server for
 * what the table cannot answer. A request goes through Begin under mu, which answers, joins a read
 * in progress, or starts one that Finish completes; the server is asked with mu free. An entry
 * past its fresh age may still be answered while RefreshOne renews it in the background, and a
 * changed value prunes names that went and outdates the answers made from it. A Trace on the
 * calling thread records the entries used, and Tag digests those read.
 */
#include "platform/cache/store.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/blocking/blocking.hpp"
#include "platform/cache/kept/impl.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace platform::cache {

using webdav::FileInfo;
using Impl = Store::Impl;

namespace {

thread_local Trace* current_trace = nullptr;

// The server answered, and what it said is true for max_age: a 4xx, but for the two that say
// "not now" (408 Request Timeout, 429 Too Many Requests), which fail like a 5xx.
bool IsAnswer(const Error& err) {
  const int code = err.Code();
  return code >= 400 && code < 500 && code != 408 && code != 429;
}

// "/a/b/" and "/a/b" are named "b" in the listing of "/a/".
std::pair<std::string_view, std::string_view> ParentAndName(std::string_view path) {
  // The root or a path without a slash gives empty views, which ends the climb in Begin. For
  // "/a/b/" the last slash of p is at 2, giving "/a/" and "b".
  std::string_view p = path;
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() <= 1) return {};
  return {path.substr(0, slash + 1), p.substr(slash + 1)};
}

Error Missing(kept::Kind kind, std::string_view path) {
  const std::string op = kind == kept::Kind::kListing ? "propfind " : "get ";
  return NewError(op + std::string(path) + ": 404 " + std::string(text::StatusText(404)), 404);
}

Impl::Outcome Of(const kept::Value& v) { return Impl::Outcome{v, v.refused}; }

// What the change hook hears of an entry that changed to `next`: its path, and for a listing
// each name that came or went.
std::vector<std::string> Changes(const kept::Entry& e, const kept::Value& next) {
  // Names alone are compared, and a side without entries counts as empty. If "/a/" held x and y
  // and now holds y and a folder z, the result is "/a/", "/a/x", "/a/z/".
  std::vector<std::string> out{std::string(e.Path())};
  if (e.kind != kept::Kind::kListing) return out;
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

}  // namespace

// Traces nest: the inner one takes the notes until it ends, then the outer again, so they must end
// in reverse order on the thread that made them.
Trace::Trace() : outer_(current_trace) { current_trace = this; }
Trace::~Trace() { current_trace = outer_; }

std::string Trace::Tag(std::string_view variant) const {
  std::vector<std::pair<std::string_view, std::string_view>> read;
  read.reserve(read_.size());
  for (const std::size_t i : read_) read.emplace_back(deps_[i].first->key, deps_[i].second);
  // Sorted so that the tag does not depend on the order of reads; each digest is the one the entry
  // had when first noted.
  std::sort(read.begin(), read.end());
  std::vector<std::string_view> pieces{"answer", variant};
  for (const auto& [key, digest] : read) pieces.insert(pieces.end(), {key, digest});
  return "\"" + kept::Digest(pieces) + "\"";
}

Impl::Impl(std::shared_ptr<webdav::Origin> c, Options o)
    : client(std::move(c)),
      options(std::move(o)),
      health(options.clock),
      table(options.max_bytes, [this](Entry& e) { Dropped(e); }) {
  options.clock = OrSteady(std::move(options.clock));
  options.parallel = std::max(options.parallel, 1);
  refresher = std::make_unique<Refresher>(options.parallel);
}

// --- the table ---

void Impl::Gauge() {
  kept_bytes.store(table.Bytes(), std::memory_order_relaxed);
  kept_entries.store(table.Size(), std::memory_order_relaxed);
}

void Impl::Keep(const std::shared_ptr<Entry>& e) {
  e->front_at = Ticks(Now());
  counts.Add(kEvicted, static_cast<std::int64_t>(table.Keep(e)));
  Gauge();
}

// An entry is noted once, with the digest it had then. deps_ takes whatever was consulted, read_
// the indices of what was read: a listing first consulted for a name and later read gains its
// index then.
void Impl::Note(const std::shared_ptr<Entry>& e, bool read) {
  Trace* t = current_trace;
  if (t == nullptr) return;
  std::size_t i = 0;
  while (i < t->deps_.size() && t->deps_[i].first != e) ++i;
  if (i == t->deps_.size()) t->deps_.emplace_back(e, e->value.digest);
  if (read && std::find(t->read_.begin(), t->read_.end(), i) == t->read_.end()) t->read_.push_back(i);
}

void Impl::NoteFailure() {
  if (current_trace != nullptr) current_trace->failed_ = true;
}

// A failing entry waits until retry_at, so that a server in trouble is not asked again at every
// use.
void Impl::Refresh(Entry& e, TimePoint now) {
  if (e.phase == Phase::kKept || (e.phase == Phase::kFailing && now >= e.retry_at)) {
    e.phase = Phase::kRefreshing;
    refresher->Queue(e.key, [this, key = e.key] { RefreshOne(key); });
  }
}

// `count` is false for a listing that Begin only consults for a name: it is still moved up, noted
// and refreshed when old, but is no hit and stays out of the tag.
void Impl::Used(const std::shared_ptr<Entry>& e, TimePoint now, bool count) {
  table.Use(*e, Ticks(now));
  Note(e, count);
  const bool fresh = Fresh(*e, now);
  if (count) Count(fresh ? kHits : kStale);
  if (fresh) return;
  if (e->phase == Phase::kFailing) health.AnsweredStale();
  Refresh(*e, now);
}

// Changes and Pruned both compare the old e.value with the new one, so the assignment must come
// after them. The paths are returned for RefreshOne to report once mu is free; without a hook the
// list stays empty, and nothing is called.
std::vector<std::string> Impl::Changed(Entry& e, Value value) {
  std::vector<std::string> heard;
  if (options.on_change) heard = Changes(e, value);  // before the old entries are pruned
  if (e.kind == Kind::kListing) Pruned(e, value);
  e.value = std::move(value);
  Outdate(e);
  return heard;
}

void Impl::Dropped(Entry& e) {
  if (e.kept) {
    e.kept->gone.store(true, std::memory_order_release);
    answers.Erase(*e.kept);
    return;
  }
  // Gone for good: nothing to wait for, and the checks that waited for it go on without it.
  Outdate(e, true);
  Refreshed(e, Now());
}

void Impl::Outdate(Entry& e, bool at_once) {
  for (const auto& weak : e.dependents) {
    const auto a = weak.lock();
    if (a == nullptr) continue;
    if (a->checking && !at_once) {
      a->checking->changed = true;
    } else {
      a->outdated.store(true, std::memory_order_release);
    }
  }
  e.dependents.clear();
}

void Impl::Pruned(const Entry& e, const Value& next) {
  const std::string folder(e.Path());
  if (!next.entries) {
    table.RemoveBelow(folder, &e);
    return;
  }
  if (!e.value.entries) return;
  for (const FileInfo& old : *e.value.entries) {
    const bool still = std::any_of(next.entries->begin(), next.entries->end(),
                                   [&](const FileInfo& n) { return n.name == old.name; });
    if (still) continue;
    // The name may have been a file or a folder, so both go: when "/a/" loses b, the file "/a/b"
    // and what lies below "/a/b/".
    table.Remove(kept::Key(Kind::kFile, folder + old.name));
    table.RemoveBelow(folder + old.name + "/");
  }
}

// --- what a request asks ---

Impl::Step Impl::Begin(Kind kind, std::string_view path) {
  const TimePoint now = Now();
  std::lock_guard lock(mu);
  Step step;
  std::string parent_etag;
  // A name that the nearest kept listing above it does not hold is missing: no request.
  const std::string_view folder = ParentAndName(path).first;
  // For "/a/b/c" this tries the listings of "/a/b/", "/a/" and "/" in turn and stops at the first
  // answerable one. If that is "/a/" and it lacks b, or has no entries at all, the path is
  // answered as missing.
  for (auto [parent, name] = ParentAndName(path); !parent.empty(); std::tie(parent, name) = ParentAndName(parent)) {
    const auto up = table.Find(Kind::kListing, parent);
    if (up == nullptr || !Answerable(*up, now)) continue;
    Used(up, now, false);
    const FileInfo* found = nullptr;
    if (up->value.entries) {
      for (const FileInfo& e : *up->value.entries) {
        if (e.name == name) found = &e;
      }
    }
    if (found == nullptr) {
      Count(kUnlisted);
      step.out.err = Missing(kind, path);
      return step;
    }
    // Only the direct folder's listing speaks of this very path: for "/a/b/c" a match in "/a/" is
    // b, whose tag is not c's.
    if (parent == folder) parent_etag = found->etag;
    break;
  }
  if (const auto e = table.Find(kind, path)) {
    if (e->phase == Phase::kLoading) {
      Count(kCoalesced);
      step.what = Step::What::kWait;
      step.entry = e;
      step.load = e->load;
      return step;
    }
    if (Answerable(*e, now)) {
      Used(e, now, true);
      step.out = Of(e->value);
      return step;
    }
    table.Remove(e->key);  // past every bound: read anew
  }
  // Whoever is told kRead must call Finish on this entry, even after an error: until it sets
  // load.done, others who asked for the same path sleep in Await.
  step.entry = table.StartLoad(kind, path);
  step.entry->value.etag = std::move(parent_etag);
  step.load = step.entry->load;
  Gauge();
  Count(kMisses);
  step.what = Step::What::kRead;
  return step;
}

Impl::Outcome Impl::Await(const Step& step) {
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

Impl::Outcome Impl::Finish(const std::shared_ptr<Entry>& entry, Value value, Error err) {
  const bool failed = Heard(err, false);
  const TimePoint now = Now();
  std::unique_lock lock(mu);
  const std::shared_ptr<kept::Load> held = entry->load;  // the entry lets go of it below
  kept::Load& load = *held;
  if (failed) {
    load.err = err;
    NoteFailure();
    if (entry->phase != Phase::kGone) table.Remove(entry->key);
    Gauge();
  } else {
    if (err) value = Value::Refused(err);
    // The load carries the result to the waiters even if the entry left the table during the read
    // and so is not kept.
    load.value = value;
    if (entry->phase != Phase::kGone) {
      entry->value = std::move(value);
      entry->phase = Phase::kKept;
      entry->validated = now;
      Note(entry, true);
      Keep(entry);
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

Impl::Outcome Impl::Get(Kind kind, std::string_view path) {
  Step step = Begin(kind, path);
  if (step.what == Step::What::kAnswered) return step.out;
  if (step.what == Step::What::kWait) return Await(step);
  if (kind == Kind::kListing) {
    auto [listed, err] = client->ReadDir(path);
    return Finish(step.entry, err ? Value{} : Value::Listing(std::move(listed)), err);
  }
  // A conditional read without a tag: the same request as a plain read, and its tag with it.
  auto [c, err] = client->ReadIfNoneMatch(path, "");
  // The tag that came with the content wins. The listing's stands in when there is none; it was
  // read earlier, so at worst it is older than the content and a later conditional read fetches
  // again.
  std::string etag = c.etag.empty() ? step.entry->value.etag : c.etag;
  return Finish(step.entry, err ? Value{} : Value::File(std::move(c.file.content), std::move(etag)), err);
}

// --- the content server ---

void Impl::RefreshOne(const std::string& key) {
  Kind kind;
  std::string path, etag;
  {
    std::lock_guard lock(mu);
    const auto e = table.Find(key);
    if (e == nullptr || e->phase != Phase::kRefreshing) return;
    kind = e->kind;
    path = e->Path();
    etag = e->value.refused ? "" : e->value.etag;
  }
  Value value;
  Error err;
  bool unchanged = false;
  if (kind == Kind::kListing) {
    auto [listed, lerr] = client->ReadDir(path);
    err = lerr;
    if (!err) value = Value::Listing(std::move(listed));
  } else {
    auto [c, cerr] = client->ReadIfNoneMatch(path, etag);
    err = cerr;
    unchanged = !err && c.not_modified;
    if (!err && !unchanged) value = Value::File(std::move(c.file.content), c.etag.empty() ? etag : c.etag);
  }
  const bool failed = Heard(err, unchanged);
  const TimePoint now = Now();
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mu);
    const auto found = table.Find(key);
    // The entry may have left or been replaced while the server was asked; then this result is
    // dropped.
    if (found == nullptr || found->phase != Phase::kRefreshing) return;
    Entry& e = *found;
    // The old value stays and `validated` does not move, so the entry goes on ageing; the next try
    // may come one max_age from now.
    if (failed) {
      e.phase = Phase::kFailing;
      e.retry_at = now + options.max_age;
    } else {
      e.phase = Phase::kKept;
      e.validated = now;
      if (err) value = Value::Refused(err);
      // An equal digest only renews the age: dependents stay as they are and the hook hears
      // nothing.
      if (!unchanged && value.digest != e.value.digest) {
        changed = Changed(e, std::move(value));
        Keep(found);
      }
    }
    Refreshed(e, now);
  }
  // Called with mu free, so that the hook may ask the store.
  for (const std::string& path : changed) options.on_change(path);
}

// True only for a failure to answer. A 404 counts as refused, tells health that the server
// answered, and gives false; a 503 counts as failed and gives true.
bool Impl::Heard(const Error& err, bool unchanged) {
  if (!err) {
    Count(unchanged ? kOriginNotModified : kOriginOK);
  } else {
    Count(IsAnswer(err) ? kOriginRefused : kOriginFailed);
  }
  const bool failed = err && !IsAnswer(err);
  if (failed) {
    health.Failed(err);
  } else {
    health.Answered();
  }
  return failed;
}

// --- the store ---

Store::Store(std::shared_ptr<webdav::Origin> client, Options options)
    : impl_(std::make_unique<Impl>(std::move(client), std::move(options))) {}
Store::~Store() = default;

std::pair<std::vector<FileInfo>, Error> Store::ReadDir(std::string_view path) {
  Impl::Outcome o = impl_->Get(Impl::Kind::kListing, path);
  if (o.err || !o.value.entries) return {{}, o.err};
  return {*o.value.entries, {}};
}

std::pair<std::string, Error> Store::Read(std::string_view path) {
  Impl::Outcome o = impl_->Get(Impl::Kind::kFile, path);
  if (o.err || !o.value.body) return {{}, o.err};
  return {*o.value.body, {}};
}

Counters Store::Stats() const {
  const Impl& s = *impl_;
  Counters out;
  // The order is that of the counter indices in Impl. A counter added there needs its field at the
  // same place here, or its slot holds a null member pointer.
  std::uint64_t Counters::*const counted[Impl::kCounts] = {
      &Counters::hits,        &Counters::stale,     &Counters::misses,          &Counters::coalesced,
      &Counters::unlisted,    &Counters::answer_hits, &Counters::answers_kept, &Counters::evicted,
      &Counters::origin_ok,
      &Counters::origin_not_modified, &Counters::origin_refused, &Counters::origin_failed,
  };
  for (std::size_t i = 0; i < Impl::kCounts; ++i) out.*counted[i] = static_cast<std::uint64_t>(s.counts.Sum(i));
  out.kept_bytes = s.kept_bytes.load(std::memory_order_relaxed);
  out.entries = s.kept_entries.load(std::memory_order_relaxed);
  out.failing = s.health.Failing();
  return out;
}

// Not for use inside the change hook: the run that calls the hook is still pending, so the wait
// would not end.
void Store::WaitRefreshes() { impl_->refresher->Drain(); }

// Only looks: unlike Begin it does not mark the listing used, count a hit, note it in a trace or
// start a refresh.
bool Store::CanAnswer(std::string_view path) const {
  const Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  const auto e = s.table.Find(Impl::Kind::kListing, path);
  return e != nullptr && !e->value.refused && e->value.entries && s.Answerable(*e, now);
}

}  // namespace platform::cache
