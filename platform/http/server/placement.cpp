#include "platform/http/server/placement.hpp"

namespace platform::http {

namespace {

// Works less, then holds fewer.
bool Lighter(const LoopLoad& a, const LoopLoad& b) {
  if (a.busy != b.busy) return a.busy < b.busy;
  return a.open + a.fresh < b.open + b.fresh;
}

// The loop Place picks, skipping `skip` (loads.size() for none).
std::size_t Pick(std::span<const LoopLoad> loads, std::size_t from, std::size_t skip) {
  const std::size_t none = loads.size();
  if (from != skip && from < none && HasRoom(loads[from])) return from;
  std::size_t roomy = none, sleeping = none, lightest = none;
  for (std::size_t i = 0; i < none; ++i) {
    if (i == skip) continue;
    const LoopLoad& l = loads[i];
    if (HasRoom(l) && (roomy == none || Lighter(l, loads[roomy]))) roomy = i;
    if (!l.awake && (sleeping == none || i == from)) sleeping = i;
    if (lightest == none || Lighter(l, loads[lightest])) lightest = i;
  }
  if (roomy != none) return roomy;
  if (sleeping != none) return sleeping;
  return lightest;
}

}  // namespace

bool HasRoom(const LoopLoad& l) {
  return l.awake && l.busy < kRoomBusy && l.ready < kFullWait && l.fresh < kFreshRoom;
}

std::size_t Place(std::span<const LoopLoad> loads, std::size_t from) {
  const std::size_t picked = Pick(loads, from, loads.size());
  return picked < loads.size() ? picked : 0;
}

Shift Rebalance(std::span<const LoopLoad> loads, std::size_t self, std::size_t waiting) {
  if (self >= loads.size()) return {};
  const LoopLoad& me = loads[self];
  if (me.busy < kSaturated || me.open < 2 || waiting == 0) return {};
  const std::size_t to = Pick(loads, loads.size(), self);
  if (to >= loads.size() || (!HasRoom(loads[to]) && loads[to].awake)) return {};
  const std::size_t half = static_cast<std::size_t>(me.open) / 2;
  return {to, half < waiting ? half : waiting};
}

}  // namespace platform::http
