/*
 * Holds the runs of a two-thread refresher at a gate to show which keys Queue refuses, how many
 * run at once, and that a finished key is taken again.
 */
#include "platform/cache/refresher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace platform::cache {
namespace {

// Runs that hold until released, so that a test sees what waits and what runs.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> runs;
  int running = 0, most = 0;
  bool open = false;

  void Run(const std::string& key) {
    std::unique_lock lock(mu);
    ++runs[key];
    // A high-water mark of runs held at once, compared with the thread count at the end.
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    cv.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Refresher, AKeyWaitingOrRunningIsNotQueuedAgainAndTheThreadsAreFixed) {
  Held held;
  {
    Refresher refresher(2);
    const auto queue = [&](const std::string& key) { return refresher.Queue(key, [&, key] { held.Run(key); }); };
    const struct {
      const char* key;
      bool queued;
    } steps[] = {
        {"a", true}, {"b", true}, {"a", false}, {"c", true}, {"b", false}, {"c", false}, {"d", true},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.key);
      EXPECT_EQ(queue(s.key), s.queued);
      // Without this wait the gate could open before both threads are held, and `most` might end
      // below 2.
      if (std::string(s.key) == "b" && s.queued) held.WaitRunning(2);  // a and b run, c and d will wait
    }
    // Must come before Drain, which would wait forever on held runs; the gate stays open, so the
    // later run of a passes straight through.
    held.Open();
    refresher.Drain();
    EXPECT_TRUE(queue("a")) << "done, a key is queued anew";
    refresher.Drain();
  }
  EXPECT_EQ(held.runs, (std::map<std::string, int>{{"a", 2}, {"b", 1}, {"c", 1}, {"d", 1}}));
  EXPECT_EQ(held.most, 2) << "never more runs at once than threads";
}

}  // namespace
}  // namespace platform::cache
