#include "platform/http/server/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

constexpr std::size_t kNone = 99;  // no accepting loop (a connection adopted from elsewhere)

LoopLoad Asleep() { return {}; }
LoopLoad Resting(int open) { return {.awake = false, .open = open}; }
LoopLoad Light(int open = 4) { return {.awake = true, .open = open, .fresh = 0, .busy = 200, .ready = 3}; }
LoopLoad Busy(int open = 4) { return {.awake = true, .open = open, .fresh = 0, .busy = 700, .ready = 3}; }
LoopLoad Saturated(int open = 8) { return {.awake = true, .open = open, .fresh = 0, .busy = 950, .ready = 8}; }

TEST(Place, FollowsTheWorkNotTheCount) {
  struct Case {
    std::string name;
    std::vector<LoopLoad> loads;
    std::size_t from;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"the first connection wakes the loop that accepted it", {Asleep(), Asleep(), Asleep()}, 2, 2},
      {"adopted, with every loop asleep: the first", {Asleep(), Asleep()}, kNone, 0},
      {"an awake loop with room keeps the one it accepted", {Light(), Light(9)}, 1, 1},
      {"a sleeping loop that accepted hands it to an awake one", {Asleep(), Light(20), Asleep()}, 0, 1},
      {"more connections do not make a loop full", {Light(40), Asleep()}, 1, 0},
      {"of the awake loops with room, the one that works least", {Light(), {.awake = true, .open = 2, .busy = 100}, Light(1)}, kNone, 1},
      {"equal work: the one that holds fewer", {Light(6), Light(3)}, kNone, 1},
      {"a busy loop wakes a sleeping one", {Busy(), Asleep(), Asleep()}, 0, 1},
      {"the sleeping loop that accepted is the one woken", {Busy(), Asleep(), Asleep()}, 2, 2},
      {"events waiting make a loop full", {{.awake = true, .open = 3, .busy = 100, .ready = kFullWait}, Asleep()}, 0, 1},
      {"unmeasured connections make a loop full", {{.awake = true, .open = kFreshRoom, .fresh = kFreshRoom}, Asleep()}, 0, 1},
      {"fewer than that leave it room", {{.awake = true, .open = kFreshRoom - 1, .fresh = kFreshRoom - 1}, Asleep()}, 1, 0},
      {"a loop whose connections all wait sleeps: an awake one takes it", {Resting(500), Light()}, 0, 1},
      {"every loop resting: the one that accepted wakes", {Resting(500), Resting(300)}, 1, 1},
      {"every loop busy: the one that works least", {Saturated(), Busy(30), Saturated(2)}, 0, 1},
      {"every loop busy alike: the one that holds fewest", {Busy(9), Busy(5), Busy(7)}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Place(c.loads, c.from), c.want);
  }
}

TEST(Rebalance, ASaturatedLoopShedsHalfToOneWithRoom) {
  struct Case {
    std::string name;
    std::vector<LoopLoad> loads;
    std::size_t waiting;
    std::size_t want_to;
    std::size_t want_count;
  };
  const std::vector<Case> cases = {
      {"to a sleeping loop, half of what it holds", {Saturated(8), Asleep()}, 8, 1, 4},
      {"a loop resting with idle connections counts as sleeping", {Saturated(8), Resting(100)}, 8, 1, 4},
      {"no more than wait for their next request", {Saturated(8), Asleep()}, 3, 1, 3},
      {"to an awake loop with room before a sleeping one", {Saturated(6), Asleep(), Light()}, 6, 2, 3},
      {"nothing waits: nothing to hand on", {Saturated(8), Asleep()}, 0, 0, 0},
      {"one heavy connection stays where it is", {Saturated(1), Asleep()}, 1, 0, 0},
      {"a loop with work to spare keeps its own", {Busy(8), Asleep()}, 8, 0, 0},
      {"nowhere with room: it keeps them", {Saturated(8), Busy(), Saturated(3)}, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shift s = Rebalance(c.loads, 0, c.waiting);
    EXPECT_EQ(s.count, c.want_count);
    if (c.want_count > 0) {
      EXPECT_EQ(s.to, c.want_to);
    }
  }
}

}  // namespace
}  // namespace platform::http
