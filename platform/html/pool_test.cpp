#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/html/component.hpp"
#include "tests/support/recorder.hpp"

namespace platform::html {
namespace {

// Renders on several threads at once reuse the pooled buffers: the pool makes at most one per
// render running at the same time, however many renders there are.
TEST(BufferPool, ConcurrentRendersReuseBuffers) {
  constexpr int kThreads = 8;
  constexpr int kRendersPerThread = 125;  // 1000 renders in all
  BufferPool& pool = BufferPool::Default();
  const std::size_t madeBefore = pool.Made();

  const std::string chunk(1500, 'x');
  Component page = [&](const context::Context&, Writer& w) {
    return Buffered(w, [&](Writer& b) {
      for (int i = 0; i < 5; ++i) {
        if (Error err = b.Write(chunk)) return err;
      }
      return Error();
    });
  };

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRendersPerThread; ++i) {
        testsupport::Recorder sink;
        if (page.Render(context::Context(), sink) || sink.body.size() != chunk.size() * 5 || sink.flushes != 1) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  const std::size_t made = pool.Made() - madeBefore;
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace platform::html
