// The finished answers the store keeps beside the content they were made from.
#include "platform/cache/kept/impl.hpp"
#include "platform/cache/store.hpp"

namespace platform::cache {

using Impl = Store::Impl;

std::shared_ptr<const Answer> Store::FindAnswer(std::string_view key) {
  Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  const auto found = s.table.Find(Impl::Kind::kAnswer, key);
  if (found == nullptr) return nullptr;
  Impl::Entry& a = *found;
  if (a.epoch != s.table.Epoch() || now >= a.fresh_until) {
    // Something changed somewhere, or a part is past max_age: look at each part.
    TimePoint fresh_until = TimePoint::max();
    for (const auto& [dep, digest] : a.made_from) {
      if (dep->phase == Impl::Phase::kGone || dep->value.digest != digest || !s.Answerable(*dep, now)) {
        s.table.Remove(a.key);
        s.Gauge();
        return nullptr;
      }
      fresh_until = std::min(fresh_until, dep->validated + s.options.max_age);
    }
    a.epoch = s.table.Epoch();
    a.fresh_until = fresh_until;
  }
  s.table.Use(a);
  const bool fresh = now < a.fresh_until;
  bool through_outage = false;
  for (const auto& [dep, digest] : a.made_from) {
    s.table.Use(*dep);
    if (!fresh && !s.Fresh(*dep, now)) {
      through_outage = through_outage || dep->phase == Impl::Phase::kFailing;
      s.Refresh(*dep, now);
    }
  }
  if (through_outage) s.health.AnsweredStale();
  s.Count(fresh ? Impl::kHits : Impl::kStale);
  s.Count(Impl::kAnswerHits);
  return a.answer;
}

void Store::KeepAnswer(std::string_view key, Answer answer, const Trace& trace) {
  Impl& s = *impl_;
  const TimePoint now = s.Now();
  std::lock_guard lock(s.mu);
  TimePoint fresh_until = TimePoint::max();
  for (const auto& [dep, digest] : trace.deps_) {
    if (dep->phase == Impl::Phase::kGone || dep->value.digest != digest) return;  // changed while it was made
    fresh_until = std::min(fresh_until, dep->validated + s.options.max_age);
  }
  s.table.Remove(kept::Key(Impl::Kind::kAnswer, key));
  auto e = s.table.StartLoad(Impl::Kind::kAnswer, key);
  e->load.reset();
  e->phase = Impl::Phase::kKept;
  e->validated = now;
  e->answer = std::make_shared<const Answer>(std::move(answer));
  e->made_from = trace.deps_;
  e->epoch = s.table.Epoch();
  e->fresh_until = fresh_until;
  s.Keep(e);
}

}  // namespace platform::cache
