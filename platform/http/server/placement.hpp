#pragma once

#include <cstddef>
#include <span>

// Which event loop a connection goes to, judged by what each loop does rather than by what it
// holds; private to the server's files. A loop that is awake keeps new connections while it has
// room, and a sleeping one is woken only when none has: the fewer loops wake for the same work,
// the fewer wake-ups wait for a core behind other threads. A loop that saturates while another
// has room hands some of its waiting connections on, so that a few heavy connections spread.
namespace platform::http {

// One loop as the others see it, in the last window it measured.
struct LoopLoad {
  // It went through a round within the last window. A loop whose connections all wait for
  // their next request sleeps as one without any does.
  bool awake = false;
  int open = 0;   // connections it holds
  int fresh = 0;  // of them, placed since its last measure: their work is not in `busy` yet
  // Per mille of its last window spent working rather than waiting, plus the time its
  // connections were served by threads it handed itself away from (several at once: above 1000).
  int busy = 0;
  int ready = 0;  // events its last wait reported
};

// A loop awake has room below this share of its time working, and while its last wait
// reported fewer events than kFullWait and it took fewer than kFreshRoom unmeasured connections.
constexpr int kRoomBusy = 500;
constexpr int kFullWait = 64;
// Connections arrive before their work does (a client opens all of them at once): this many
// go to one loop before its measure says what they cost.
constexpr int kFreshRoom = 12;
// Working this share of its time, a loop holding more than one connection sheds.
constexpr int kSaturated = 900;

bool HasRoom(const LoopLoad& l);

// The loop a new connection goes to: `from` (the loop that accepted it, or loads.size() for
// none) when it is awake with room; else the awake loop with room that works least; else a
// sleeping loop, `from` first; else, every loop awake and without room, the one that works
// least, then holds fewest.
std::size_t Place(std::span<const LoopLoad> loads, std::size_t from);

// What a saturated loop hands on: `count` of its waiting connections to `to`.
struct Shift {
  std::size_t to = 0;
  std::size_t count = 0;  // 0: it keeps them all
};

// For loop `self`, with `waiting` connections between requests or served away (those can go
// as they come back): half of what it holds (at most what waits) to the loop Place picks, when
// `self` is saturated and that loop has room or sleeps; nothing to a loop as full as itself.
Shift Rebalance(std::span<const LoopLoad> loads, std::size_t self, std::size_t waiting);

}  // namespace platform::http
