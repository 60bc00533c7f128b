#include "platform/cache/lru.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace platform::cache {
namespace {

using Cache = Lru<std::string>;

TEST(Lru, StaysWithinItsBoundAndDropsTheLeastRecentlyUsed) {
  // Each step: an operation on a bound of 30 bytes, what it hands back, and the keys kept
  // after it from the most recently used on.
  const struct {
    const char* op;  // "put KEY BYTES [cold]", "use KEY", "erase KEY", "resize KEY BYTES"
    const char* left;
    const char* kept;
  } steps[] = {
      {"put a 10", "", "a"},
      {"put b 10", "", "b a"},
      {"put c 10", "", "c b a"},
      {"use a", "", "a c b"},
      {"put d 10", "b", "d a c"},    // the least recently used goes
      {"put d 5", "d", "d a c"},     // replaced: the old value comes back
      {"put e 40", "e", "d a c"},    // larger than the bound: not kept, and nothing goes for it
      {"put e 10", "c", "e d a"},
      {"erase d", "d", "e a"},
      {"erase a", "a", "e"},
      {"put f 10", "", "f e"},
      {"erase e", "e", "f"},
      {"put p 10 cold", "", "f p"},  // behind every hot one
      {"put q 15 cold", "p", "f q"}, // cold makes room among the cold alone
      {"put r 25 cold", "q r", "f"}, // and, finding too little, is not kept
      {"put q 15", "", "q f"},
      {"put g 10", "f", "g q"},
      {"resize g 30", "", "g q"},    // over the bound until the next eviction
      {"evict", "q", "g"},
      {"erase g", "g", ""},
  };
  Cache lru(30);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op);
    std::istringstream in(s.op);
    std::string op, key, cold;
    std::size_t bytes = 0;
    in >> op >> key >> bytes >> cold;
    std::vector<std::string> left;
    if (op == "put") {
      left = lru.Put(key, key, bytes, cold == "cold" ? Cache::Rank::kCold : Cache::Rank::kHot);
    } else if (op == "use") {
      ASSERT_NE(lru.Use(key), nullptr);
    } else if (op == "erase") {
      if (auto v = lru.Erase(key)) left.push_back(*v);
    } else if (op == "resize") {
      lru.Resize(key, bytes);
    } else {
      left = lru.EvictOver();
    }
    std::string got;
    for (const auto& v : left) got += (got.empty() ? "" : " ") + v;
    EXPECT_EQ(got, s.left);
    std::string kept;
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g", "p", "q", "r"}) {
      if (lru.Find(k) != nullptr) kept += k;
    }
    std::string want = s.kept;
    std::erase(want, ' ');
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    if (op != "resize") {
      EXPECT_LE(lru.Bytes(), lru.MaxBytes());
    }
  }
}

TEST(Lru, UsedOrderDecidesWhatGoesAndASpareGetsOneMoreTurn) {
  Cache lru(100);
  for (const char* k : {"a", "b", "c", "d"}) lru.Put(k, k, 25);
  lru.Use("a");  // the order from the back: b c d a
  const struct {
    std::size_t resize_to;  // of "a", forcing evictions
    const char* spare;      // values spared once
    const char* left;
  } cases[] = {
      {50, "", "b"},
      {75, "c", "d"},    // c is spared: the next one goes instead
      {95, "ac", "a"},   // each is spared once, then the bound decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resize_to);
    lru.Resize("a", c.resize_to);
    const std::string spare = c.spare;
    std::string got;
    for (const auto& v : lru.EvictOver([&](std::string& v) { return spare.find(v) != std::string::npos; })) {
      got += (got.empty() ? "" : " ") + v;
    }
    EXPECT_EQ(got, c.left);
    EXPECT_LE(lru.Bytes(), lru.MaxBytes());
  }
  EXPECT_NE(lru.Find("c"), nullptr);
  EXPECT_EQ(lru.Size(), 1u);
}

TEST(Lru, KeysWithAPrefixInOrder) {
  Cache lru(1000);
  for (const char* k : {"F/a/x", "L/a/", "F/a/y", "F/ab", "F/b/x"}) lru.Put(k, k, 1);
  EXPECT_EQ(lru.KeysWithPrefix("F/a/"), (std::vector<std::string>{"F/a/x", "F/a/y"}));
  EXPECT_TRUE(lru.KeysWithPrefix("Z").empty());
}

}  // namespace
}  // namespace platform::cache
