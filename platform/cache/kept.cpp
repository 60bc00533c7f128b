// The finished answers the store keeps beside the content they were made from. A request finds
// one in constant time without the store's lock: each answer carries the times it may be
// answered until, and marks that the store sets when what it was made from changes. The work
// of keeping them current runs on the refresher's threads.
#include <algorithm>

#include "platform/cache/kept/impl.hpp"
#include "platform/cache/store.hpp"
#include "platform/http/http.hpp"

namespace platform::cache {
namespace {

using Impl = Store::Impl;
using kept::KeptAnswer;

// A use is noted for the LRU at most this often per answer, so that requests for one answer
// seldom write what the others read.
constexpr std::chrono::milliseconds kUseGrain{100};

}  // namespace

Store::Found Store::Look(std::string_view key) {
  Impl& s = *impl_;
  const std::shared_ptr<KeptAnswer> a = s.answers.Find(key);
  if (a == nullptr || a->gone.load(std::memory_order_acquire)) return {};
  const std::int64_t now = Impl::Ticks(s.Now());
  if (now > a->usable_until.load(std::memory_order_relaxed)) return {};  // the request reads anew
  const bool fresh = now < a->fresh_until.load(std::memory_order_relaxed);
  if (a->outdated.load(std::memory_order_acquire)) {
    // Without a stale bound nothing changed is answered; with one, a single request renders
    // the answer anew while the others are given what was kept.
    if (s.options.stale_if_error.count() == 0) return {};
    if (!a->renewing.exchange(true, std::memory_order_acq_rel)) return {nullptr, true};
  } else if (!fresh) {
    std::int64_t due = a->next_check.load(std::memory_order_relaxed);
    if (now >= due && a->next_check.compare_exchange_strong(due, now + Impl::Ticks(s.options.max_age),
                                                              std::memory_order_relaxed)) {
      s.refresher->Queue(kept::Key(Impl::Kind::kAnswer, key), [&s, a] { s.CheckAnswer(a); });
    }
  }
  if (now - a->used.load(std::memory_order_relaxed) >= Impl::Ticks(kUseGrain)) {
    a->used.store(now, std::memory_order_relaxed);
  }
  if (!fresh) s.health.AnsweredStale();
  s.Count(fresh ? Impl::kHits : Impl::kStale);
  s.Count(Impl::kAnswerHits);
  return {a->answer, false};
}

bool Store::KeepAnswer(std::string_view key, Answer answer, const Trace& trace) {
  Impl& s = *impl_;
  const TimePoint now = s.Now();
  auto a = std::make_shared<KeptAnswer>();
  a->key = std::string(key);
  answer.identity = http::NewImmutableIdentity();
  a->answer = std::make_shared<const Answer>(std::move(answer));
  a->made_from.reserve(trace.deps_.size());
  for (const auto& [dep, digest] : trace.deps_) a->made_from.push_back(dep);
  a->used.store(Impl::Ticks(now), std::memory_order_relaxed);
  std::lock_guard lock(s.mu);
  if (!s.Current(trace)) return false;  // changed while it was made
  s.Settle(*a, now);
  // Replaces the answer kept for the key, in the index first, so that no request meanwhile
  // finds none; the old one is gone once the table lets go of it.
  s.answers.Set(a);
  s.table.Remove(kept::Key(Impl::Kind::kAnswer, key));
  auto e = s.table.StartLoad(Impl::Kind::kAnswer, key);
  e->load.reset();
  e->phase = Impl::Phase::kKept;
  e->validated = now;
  e->kept = a;
  for (const auto& dep : a->made_from) {
    // Records of answers that went are dropped once they are as many as those that live.
    auto& dependents = dep->dependents;
    if (dependents.size() >= 8 && (dependents.size() & (dependents.size() - 1)) == 0) {
      std::erase_if(dependents, [](const std::weak_ptr<KeptAnswer>& w) { return w.expired(); });
    }
    dependents.push_back(a);
  }
  s.Keep(e);
  s.Count(Impl::kAnswersKept);
  return true;
}

bool Store::RenderOnce(const std::string& key, const std::function<bool()>& render) {
  return impl_->renders.Do(key, render);
}

int Store::Rendering(const std::string& key) { return impl_->renders.Callers(key); }

void Store::Unrenewed(std::string_view key, const Trace& trace, int status) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  const auto e = s.table.Find(Impl::Kind::kAnswer, key);
  if (e == nullptr || !e->kept || !e->kept->outdated.load(std::memory_order_acquire)) return;
  // A failure that may pass noted on the way; a render that read nothing but looked at folders
  // (a page whose name its folder's listing no longer holds) did not fail.
  const bool failed = status == 0 || status >= 500 || (trace.Size() > 0 && trace.failed_);
  if (failed || !s.Current(trace)) {
    // The render failed, or the content changed again while it was read: what was kept is
    // answered on, and a later request renders anew.
    e->kept->renewing.store(false, std::memory_order_release);
    return;
  }
  // The content now makes an answer that is not kept (a page that went, a failure of its own).
  s.table.Remove(e->key);
  s.Gauge();
}

bool Impl::Current(const Trace& trace) const {
  for (const auto& [dep, digest] : trace.deps_) {
    if (dep->phase == Phase::kGone || dep->value.digest != digest) return false;
  }
  return true;
}

void Impl::Settle(KeptAnswer& a, TimePoint now) const {
  TimePoint validated = TimePoint::max();
  for (const auto& dep : a.made_from) validated = std::min(validated, dep->validated);
  const TimePoint fresh_until = validated + options.max_age;
  a.fresh_until.store(Ticks(fresh_until), std::memory_order_relaxed);
  a.usable_until.store(Ticks(fresh_until + options.stale_if_error), std::memory_order_relaxed);
  // Fresh: checked when it no longer is; else (a part failed) at most once per max_age.
  a.next_check.store(Ticks(fresh_until > now ? fresh_until : now + options.max_age), std::memory_order_relaxed);
}

void Impl::CheckAnswer(const std::shared_ptr<KeptAnswer>& a) {
  const TimePoint now = Now();
  std::lock_guard lock(mu);
  if (a->gone.load(std::memory_order_acquire) || a->outdated.load(std::memory_order_acquire)) return;
  auto check = std::make_shared<kept::Check>();
  check->answer = a;
  for (const auto& dep : a->made_from) {
    if (dep->phase == Phase::kGone) {
      a->outdated.store(true, std::memory_order_release);
      return;
    }
    // Every part not confirmed within half of max_age goes in this round: once a page's parts
    // are refreshed together, a change to several of them is seen by one round, and rendered
    // once.
    if (now < dep->validated + options.max_age / 2) continue;
    Refresh(*dep, now);
    if (dep->phase != Phase::kRefreshing) continue;  // failing, and not yet due again
    dep->checks.push_back(check);
    ++check->pending;
  }
  if (check->pending == 0) {
    Settle(*a, now);
  } else {
    a->checking = check;
  }
}

void Impl::Refreshed(Entry& e, TimePoint now) {
  std::vector<std::shared_ptr<kept::Check>> checks;
  checks.swap(e.checks);
  for (const auto& check : checks) {
    if (--check->pending > 0) continue;
    const auto a = check->answer.lock();
    if (a == nullptr) continue;
    a->checking.reset();
    if (check->changed) {
      a->outdated.store(true, std::memory_order_release);
    } else if (!a->outdated.load(std::memory_order_acquire)) {
      Settle(*a, now);
    }
  }
}

}  // namespace platform::cache
