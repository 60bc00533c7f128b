#include "platform/purge/purge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/webdav/double.hpp"

namespace platform::purge {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Time that moves only when a test says so.
struct FakeTime {
  std::atomic<std::int64_t> ms{0};
  Clock clock() {
    return [this] { return TimePoint(std::chrono::milliseconds(ms.load())); };
  }
  TimePoint Now() const { return TimePoint(std::chrono::milliseconds(ms.load())); }
};

// A cache that answers each send as the test says, and notes what it was sent.
struct FakeCache {
  std::function<Error(std::string_view base)> answer = [](std::string_view) { return Error(); };
  std::vector<std::string> sent;  // "base path"
  Send send() {
    return [this](std::string_view base, std::string_view path) {
      sent.push_back(std::string(base) + " " + std::string(path));
      return answer(base);
    };
  }
};

class Lines {
 public:
  Lines() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { log::SetSink(nullptr); }
  int With(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Options Manual(FakeTime& t, FakeCache& cache, std::vector<std::string> bases = {"http://a", "http://b"}) {
  Options o;
  o.bases = std::move(bases);
  o.clock = t.clock();
  o.send = cache.send();
  o.background = false;
  return o;
}

const Error kDown = NewError("purge http://a/x: Couldn't connect to server");
const Error kBusy = NewError("purge http://a/x: 503 Service Unavailable", 503);
const Error kForbidden = NewError("purge http://a/x: 403 Forbidden", 403);

// Each address goes to every cache once; one the cache does not take is sent again after a
// back-off that doubles, up to the attempts, and one it refuses is not.
TEST(Purger, SendsEachOnceAndRetriesWhatFailed) {
  const struct {
    const char* name;
    std::vector<Error> answers;  // of cache "http://a", one per send; "http://b" takes all
    std::vector<std::int64_t> sends_at;  // ms at which "http://a" is sent the address
    Counters want;
  } cases[] = {
      {"taken", {Error()}, {0}, {2, 0, 0, 0, 0}},
      {"down, then back", {kDown, kBusy, Error()}, {0, 500, 1500}, {2, 2, 0, 0, 0}},
      {"down throughout", {kDown, kDown, kDown, kDown}, {0, 500, 1500, 3500}, {1, 3, 0, 1, 0}},
      {"refused", {kForbidden}, {0}, {1, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    FakeCache cache;
    std::size_t answered = 0;
    cache.answer = [&](std::string_view base) {
      return base == "http://a" && answered < c.answers.size() ? c.answers[answered++] : Error();
    };
    Purger purger(Manual(t, cache));
    purger.Purge({"/de/x"});
    purger.Purge({"/de/x"});  // asked again before it went out: one send
    std::vector<std::int64_t> at;
    for (; t.ms <= 10000; ++t.ms) {
      const std::size_t before = answered;
      const TimePoint next = purger.Step();
      if (answered > before) at.push_back(t.ms);
      if (next == TimePoint::max()) break;
      ASSERT_GT(next, t.Now());
      t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(next.time_since_epoch()).count() - 1;
    }
    EXPECT_EQ(at, c.sends_at);
    EXPECT_EQ(std::count(cache.sent.begin(), cache.sent.end(), "http://b /de/x"), 1);
    const Counters got = purger.Stats();
    EXPECT_EQ(got.sent, c.want.sent);
    EXPECT_EQ(got.retried, c.want.retried);
    EXPECT_EQ(got.refused, c.want.refused);
    EXPECT_EQ(got.given_up, c.want.given_up);
    EXPECT_EQ(got.waiting, 0u);
  }
}

// A change that comes while its address waits for a retry adds no second send; one that comes
// after the address went out is sent again.
TEST(Purger, AtMostOncePerChange) {
  FakeTime t;
  FakeCache cache;
  cache.answer = [&](std::string_view) { return cache.sent.size() == 1 ? kDown : Error(); };
  Purger purger(Manual(t, cache, {"http://a"}));
  purger.Purge({"/de/x", "/en/x"});
  purger.Step();  // /de/x fails, /en/x is taken
  purger.Purge({"/de/x"});
  t.ms = 500;
  purger.Step();
  EXPECT_EQ(cache.sent, (std::vector<std::string>{"http://a /de/x", "http://a /en/x", "http://a /de/x"}));
  purger.Purge({"/de/x"});
  purger.Step();
  EXPECT_EQ(cache.sent.size(), 4u);
  EXPECT_EQ(purger.Step(), TimePoint::max());
}

// While a cache fails: one Warn line at first and then one a minute at most, however many sends
// fail; one Info line when it takes purges again.
TEST(Purger, WarnsOnceAMinuteWhileACacheFails) {
  Lines lines;
  FakeTime t;
  FakeCache cache;
  bool down = true;
  cache.answer = [&](std::string_view) { return down ? kDown : Error(); };
  Options o = Manual(t, cache, {"http://a"});
  o.attempts = 1;
  Purger purger(o);
  for (t.ms = 0; t.ms <= 180000; t.ms += 5000) {  // a change every 5 s for three minutes
    purger.Purge({"/de/" + std::to_string(t.ms)});
    purger.Step();
  }
  EXPECT_EQ(cache.sent.size(), 37u);
  EXPECT_EQ(lines.With("WARN edge cache not taking purges"), 4) << "at 0, 60, 120 and 180 s";
  EXPECT_EQ(lines.With("INFO edge cache takes purges again"), 0);
  down = false;
  purger.Purge({"/de/back"});
  purger.Step();
  EXPECT_EQ(lines.With("INFO edge cache takes purges again"), 1);
  EXPECT_EQ(lines.With("WARN"), 4);
}

// The sender on its own thread, against a real HTTP server on loopback that fails the first
// PURGE with a 503: each address arrives as a PURGE request, the failed one once more.
TEST(Purger, SendsPurgeRequestsFromItsOwnThread) {
  std::atomic<int> seen{0};
  webdavtest::Double server([&](int, int, const std::string&) {
    const bool first = seen.fetch_add(1) == 0;
    return webdavtest::Double::Reply{first ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"
                                           : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPurged",
                                     false};
  });
  std::string base = server.BaseURL();
  base.resize(base.size() - std::string_view("/dav").size());
  Options o;
  o.bases = {base};
  o.backoff = 1ms;
  Purger purger(o);
  purger.Purge({"/de/alpha", "/en/alpha"});
  for (int i = 0; i < 2000 && purger.Stats().sent < 2; ++i) std::this_thread::sleep_for(5ms);
  const Counters c = purger.Stats();
  EXPECT_EQ(c.sent, 2u);
  EXPECT_EQ(c.retried, 1u);
  std::map<std::string, int> lines;
  for (const std::string& r : server.Requests()) ++lines[r.substr(0, r.find("\r\n"))];
  EXPECT_EQ(lines, (std::map<std::string, int>{{"PURGE /de/alpha HTTP/1.1", 2}, {"PURGE /en/alpha HTTP/1.1", 1}}));
}

}  // namespace
}  // namespace platform::purge
