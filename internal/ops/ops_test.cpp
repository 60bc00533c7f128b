/*
 * Runs Ready with a real client against a scripted HTTP double and counts the requests that
 * arrive. Each row builds its own double and client, so neither counts nor last answers carry
 * over. Time is computed from the client's recorded answer, so a row 31 s later needs no waiting.
 */
#include "internal/ops/ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/webdav/double.hpp"

namespace ops {
namespace {

using std::chrono::seconds;

// Readiness holds the content server's last answer against a clock moved by hand: fresh for
// kAnswerFresh, then the cache's word, else one probe asked now.
TEST(Ready, TheLastAnswerWhileFreshThenTheCacheThenOneProbe) {
  const struct {
    const char* name;
    seconds since_answer;
    bool answering;  // the probe's answer now: 200, else 503
    bool cache_answers;
    bool want_ready;
    int want_probes;  // probes Ready sent
  } cases[] = {
      {"fresh", seconds(0), false, false, true, 0},
      {"still fresh", kAnswerFresh - seconds(1), false, false, true, 0},
      {"stale, the server answers", kAnswerFresh + seconds(1), true, false, true, 1},
      {"stale, the cache answers", kAnswerFresh + seconds(1), false, true, true, 0},
      {"stale, neither", kAnswerFresh + seconds(1), false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts true so that the first Connect succeeds and leaves a last answer to measure from; the
    // row's own value takes over afterwards.
    std::atomic<bool> answering{true};
    webdavtest::Double origin([&](int, int, const std::string&) {
      return webdavtest::Double::Reply{answering ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                                 : "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"};
    });
    platform::webdav::ClientOptions options;
    options.allow_insecure_for_tests = true;
    auto client = platform::webdav::Client::New(origin.BaseURL(), "test", "pw", options);
    ASSERT_FALSE(client->Connect());
    const auto answered = client->GetStats().last_answer;
    answering = c.answering;
    // Taken after the setup's own Connect, so the difference below holds only what Ready sent.
    const std::size_t before = origin.Requests().size();
    // The clock reads the recorded answer plus the row's offset: 29 s is within kAnswerFresh, 31 s
    // is past it.
    const Sources sources{.content = client,
                          .cache_answers = [&] { return c.cache_answers; },
                          .clock = [&] { return answered + c.since_answer; }};
    const platform::Error err = Ready(sources);
    EXPECT_EQ(!err, c.want_ready) << err.Text();
    EXPECT_EQ(origin.Requests().size() - before, static_cast<std::size_t>(c.want_probes));
    if (!c.want_ready) {
      // rfind from position 0 checks for a prefix; what follows is the client's own error text,
      // which the test leaves open.
      EXPECT_EQ(err.Text().rfind("content server did not answer within 30 s and the cache cannot answer: ", 0), 0u)
          << err.Text();
    }
  }
}

}  // namespace
}  // namespace ops
