#include "internal/imageservice/cache.hpp"

#include "platform/cache/singleflight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace imageservice {
namespace {

std::shared_ptr<const VariantCache::Entry> Of(std::size_t n, char c = 'x') {
  return std::make_shared<VariantCache::Entry>("\"t\"", "image/webp", std::string(n, c));
}

TEST(VariantCache, StaysWithinItsBytesAndDropsTheLeastRecentlyUsed) {
  const std::size_t one = VariantCache::Cost("k00", *Of(1000));
  VariantCache cache(3 * one);
  const struct {
    const char* op;  // "put" or "get"
    const char* key;
    bool hit;        // for "get"
  } steps[] = {
      {"put", "k01", false}, {"put", "k02", false}, {"put", "k03", false}, {"get", "k01", true},
      {"put", "k04", false},  // drops k02, the least recently used
      {"get", "k02", false}, {"get", "k03", true},  {"get", "k04", true},  {"get", "k01", true},
      {"put", "k03", false},  // replaces itself: no growth
      {"get", "k04", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.key);
    if (std::string(s.op) == "put") {
      cache.Put(s.key, Of(1000));
    } else {
      EXPECT_EQ(cache.Get(s.key) != nullptr, s.hit);
    }
    EXPECT_LE(cache.Bytes(), cache.MaxBytes());
  }
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Bytes(), 3 * one);

  // One entry larger than the bound is not kept and takes nothing with it.
  cache.Put("huge", Of(10 * one));
  EXPECT_EQ(cache.Get("huge"), nullptr);
  EXPECT_EQ(cache.Size(), 3u);
  // A stream of different sizes never goes past the bound.
  for (int i = 0; i < 200; ++i) {
    cache.Put("s" + std::to_string(i), Of(static_cast<std::size_t>(37 * i % 2500)));
    ASSERT_LE(cache.Bytes(), cache.MaxBytes());
  }
  VariantCache off(0);
  off.Put("k", Of(1));
  EXPECT_EQ(off.Get("k"), nullptr);
  EXPECT_EQ(off.Bytes(), 0u);
}

TEST(ImageSingleFlight, ConcurrentCallersOfOneKeyShareOneComputation) {
  platform::cache::SingleFlight<int> flights;
  std::atomic<int> runs{0};
  constexpr int kCallers = 16;
  std::vector<std::thread> threads;
  std::vector<int> got(kCallers, 0);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      got[i] = flights.Do("photo", [&] {
        runs.fetch_add(1);
        // Held until every caller has joined, so that they all meet the running computation.
        while (flights.Callers("photo") < kCallers) std::this_thread::yield();
        return 42;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : got) EXPECT_EQ(v, 42);
  // Once done, the key computes anew.
  EXPECT_EQ(flights.Do("photo", [] { return 7; }), 7);
}

TEST(ConversionGate, VisitorsWaitInABoundedQueueAndWorkAheadYieldsToThem) {
  ConversionGate gate(1, 2);
  ASSERT_TRUE(gate.EnterVisitor());  // the one slot, held
  std::atomic<int> converted{0};
  std::atomic<bool> ahead_done{false};
  std::vector<std::thread> visitors;
  for (int i = 0; i < 2; ++i) {
    visitors.emplace_back([&] {
      EXPECT_TRUE(gate.EnterVisitor());
      converted.fetch_add(1);
      gate.Leave();
    });
  }
  while (gate.Waiting() < 2) std::this_thread::yield();
  EXPECT_FALSE(gate.EnterVisitor()) << "a third waiting visitor is turned away at once";
  std::thread ahead([&] {
    EXPECT_TRUE(gate.EnterAhead());
    // Only once no visitor waits any more.
    EXPECT_EQ(converted.load(), 2);
    ahead_done = true;
    gate.Leave();
  });
  gate.Leave();
  for (auto& t : visitors) t.join();
  ahead.join();
  EXPECT_TRUE(ahead_done.load());
  EXPECT_EQ(gate.Waiting(), 0);
  // Closed, work ahead no longer waits for a turn.
  ASSERT_TRUE(gate.EnterVisitor());
  std::thread closed([&] { EXPECT_FALSE(gate.EnterAhead()); });
  gate.CloseAhead();
  closed.join();
  gate.Leave();
}

}  // namespace
}  // namespace imageservice
