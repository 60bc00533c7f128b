#include "platform/cache/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/webdav/double.hpp"

namespace platform::cache {
namespace {

using namespace std::chrono_literals;

std::string Reply(const std::string& status, const std::string& head, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Entry(const std::string& href, bool dir, const std::string& etag = "") {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
         (dir ? "<d:collection/>" : "") + "</d:resourcetype><d:getcontenttype>" + (dir ? "" : "text/markdown") +
         "</d:getcontenttype><d:getetag>" + etag + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
         "</d:propstat></d:response>";
}

// A content folder of the folders "a" and "b" and the files "/a/<n>.md", served by a double
// that answers conditional reads, can be taken down (503) and can hold its answers until
// released. It records every request line.
class Origin {
 public:
  Origin() : server_([this](int, int, const std::string& request) { return Serve(request); }) {}

  std::string BaseURL() const { return server_.BaseURL(); }
  std::shared_ptr<webdav::Client> Client() const {
    webdav::ClientOptions o;
    o.allow_insecure_for_tests = true;
    return webdav::Client::New(BaseURL(), "test", "pw", o);
  }

  void Set(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    files_[name] = text;
    ++version_[name];
  }
  void Down(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  // Lists the files' tags as weak ones, as Apache does while a file is less than a second old.
  void Weak(bool weak) {
    std::lock_guard lock(mu_);
    weak_ = weak;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until `n` requests have come in.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return lines_.size() >= n; });
  }

 private:
  webdavtest::Double::Reply Serve(const std::string& request) {
    std::string line = request.substr(0, request.find(" HTTP/1.1"));
    const std::size_t inm = request.find("If-None-Match: ");
    const std::string tag = inm == std::string::npos ? "" : request.substr(inm + 15, request.find("\r\n", inm) - inm - 15);
    std::unique_lock lock(mu_);
    lines_.push_back(tag.empty() ? line : line + " if " + tag);
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return !hold_; });
    if (down_) return {Reply("503 Service Unavailable", "", ""), true};
    if (line == "PROPFIND /dav/") {
      return {Listing({Entry("/dav/", true), Entry("/dav/a/", true), Entry("/dav/b/", true)}), false};
    }
    if (line == "PROPFIND /dav/a/") {
      std::vector<std::string> entries = {Entry("/dav/a/", true)};
      for (const auto& [name, text] : files_) {
        entries.push_back(Entry("/dav/a/" + name, false, (weak_ ? "W/" : "") + Tag(name)));
      }
      return {Listing(entries), false};
    }
    if (line.rfind("GET /dav/a/", 0) == 0) {
      const std::string name = line.substr(11);
      const auto it = files_.find(name);
      if (it == files_.end()) return {Reply("404 Not Found", "", ""), false};
      if (tag == Tag(name)) return {Reply("304 Not Modified", "ETag: " + tag + "\r\n", ""), false};
      return {Reply("200 OK", "ETag: " + Tag(name) + "\r\n", it->second), false};
    }
    return {Reply("404 Not Found", "", ""), false};
  }

  std::string Tag(const std::string& name) { return "\"" + name + "-" + std::to_string(version_[name]) + "\""; }

  static std::string Listing(const std::vector<std::string>& entries) {
    std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
    for (const auto& e : entries) body += e;
    return Reply("207 Multi-Status", "Content-Type: application/xml\r\n", body + "</d:multistatus>");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> version_;
  std::vector<std::string> lines_;
  bool down_ = false;
  bool hold_ = false;
  bool weak_ = false;
  webdavtest::Double server_;
};

// Time that moves only when a test says so.
struct FakeTime {
  std::atomic<std::int64_t> ms{0};
  Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void Pass(std::chrono::milliseconds d) { ms += d.count(); }
};

Options Opts(FakeTime& t, std::chrono::seconds max_age = 10s, std::chrono::seconds stale = 120s) {
  Options o;
  o.max_age = max_age;
  o.stale_if_error = stale;
  o.clock = t.clock();
  return o;
}

// Waits for the background refresh to have come back: the store's counters tell.
bool WaitOrigin(const Store& store, std::uint64_t answered) {
  for (int i = 0; i < 2000; ++i) {
    const Counters c = store.Stats();
    if (c.origin_ok + c.origin_not_modified + c.origin_refused + c.origin_failed >= answered) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ContentStore, FreshThenStaleWithOneConditionalRefresh) {
  Origin origin;
  origin.Set("x.md", "one");
  FakeTime t;
  Store store(origin.Client(), Opts(t));
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  EXPECT_EQ(origin.Lines(), std::vector<std::string>{"GET /dav/a/x.md"});

  // Past max age: answered at once, one refresh however many ask.
  t.Pass(11s);
  origin.Hold(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.Read("/a/x.md").first, "one");
  ASSERT_TRUE(origin.WaitFor(2));
  origin.Hold(false);
  ASSERT_TRUE(WaitOrigin(store, 2));
  EXPECT_EQ(origin.Count("GET /dav/a/x.md if \"x.md-1\""), 1);
  EXPECT_EQ(store.Stats().origin_not_modified, 1u);

  // Changed: the refresh brings the new text, and the one after it is fresh again.
  origin.Set("x.md", "two");
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  ASSERT_TRUE(WaitOrigin(store, 3));
  EXPECT_EQ(store.Read("/a/x.md").first, "two");
  EXPECT_EQ(origin.Lines().size(), 3u);
  const Counters c = store.Stats();
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.stale, 6u);
  EXPECT_EQ(c.hits, 2u);
}

TEST(ContentStore, FirstReadsAreCoalesced) {
  Origin origin;
  origin.Set("x.md", "text");
  FakeTime t;
  Store store(origin.Client(), Opts(t));
  origin.Hold(true);
  constexpr int kAtOnce = 200;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] { right += store.Read("/a/x.md").first == "text" ? 1 : 0; });
  }
  ASSERT_TRUE(origin.WaitFor(1));
  for (int i = 0; i < 2000 && store.Stats().coalesced < kAtOnce - 1; ++i) std::this_thread::sleep_for(5ms);
  origin.Hold(false);
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), kAtOnce);
  EXPECT_EQ(origin.Lines(), std::vector<std::string>{"GET /dav/a/x.md"});
  EXPECT_EQ(store.Stats().coalesced, static_cast<std::uint64_t>(kAtOnce - 1));
}

TEST(ContentStore, WhatTheKeptListingDoesNotNameIsMissing) {
  Origin origin;
  origin.Set("x.md", "text");
  FakeTime t;
  Store store(origin.Client(), Opts(t));
  ASSERT_FALSE(store.ReadDir("/").second);
  ASSERT_FALSE(store.ReadDir("/a/").second);
  const std::size_t asked = origin.Lines().size();
  const struct {
    const char* path;
    bool listing;
  } cases[] = {{"/zz/", true}, {"/a b/", true}, {"/zz/index.md", false}, {"/a/nope.md", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Error err = c.listing ? store.ReadDir(c.path).second : store.Read(c.path).second;
    EXPECT_EQ(err.Code(), 404);
  }
  EXPECT_EQ(origin.Lines().size(), asked);
  EXPECT_EQ(store.Stats().unlisted, std::size(cases));
  EXPECT_TRUE(store.CanAnswer("/"));
  EXPECT_FALSE(store.CanAnswer("/b/"));
}

TEST(ContentStore, ServesThroughAnOutageAndSaysSoOnceAMinute) {
  Origin origin;
  origin.Set("x.md", "kept");
  FakeTime t;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  });
  const auto logged = [&] {
    std::lock_guard lock(lines_mu);
    return lines;
  };
  {
    Store store(origin.Client(), Opts(t, 10s, 120s));
    ASSERT_EQ(store.Read("/a/x.md").first, "kept");
    origin.Down(true);
    std::uint64_t asked = 1;
    // Each step: time passes, then a read, which is always the kept text; whether a refresh
    // goes out; how many Warn lines there are by then.
    const struct {
      std::chrono::milliseconds pass;
      bool refresh;
      std::size_t warns;
    } steps[] = {
        {11s, true, 1},   // the first failure is told at once
        {5s, false, 1},   // at most one refresh per max age
        {6s, true, 1},
        {50s, true, 2},   // a minute on: the stale answers of that minute
        {1s, false, 2},
        {40s, true, 2},
    };
    for (const auto& s : steps) {
      t.Pass(s.pass);
      EXPECT_EQ(store.Read("/a/x.md").first, "kept");
      if (s.refresh) {
        ASSERT_TRUE(WaitOrigin(store, ++asked));
      }
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(store.Stats().origin_failed + 1, asked);
      std::size_t warns = 0;
      for (const auto& l : logged()) warns += l.starts_with("WARN content server failing") ? 1 : 0;
      EXPECT_EQ(warns, s.warns);
    }
    EXPECT_TRUE(store.Stats().failing);
    // Past max age and the stale bound: the failure passes through.
    t.Pass(120s);
    EXPECT_EQ(store.Read("/a/x.md").second.Code(), 503);
    origin.Down(false);
    origin.Set("x.md", "back");
    EXPECT_EQ(store.Read("/a/x.md").first, "back");
    EXPECT_FALSE(store.Stats().failing);
  }
  log::SetSink(nullptr);
  const auto all = logged();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("INFO content server answers again"); }), 1);
  EXPECT_NE(all[1].find("stale="), std::string::npos) << all[1];
  EXPECT_NE(all[0].find("err=\"get /a/x.md: 503 Service Unavailable\""), std::string::npos) << all[0];
}

TEST(ContentStore, NeverStaleWithoutAStaleBound) {
  Origin origin;
  origin.Set("x.md", "one");
  FakeTime t;
  Store store(origin.Client(), Opts(t, 10s, 0s));
  ASSERT_EQ(store.Read("/a/x.md").first, "one");
  origin.Set("x.md", "two");
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").first, "two") << "read while the request waits";
  origin.Down(true);
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").second.Code(), 503);
}

TEST(ContentStore, KeepsWithinItsBound) {
  Origin origin;
  constexpr int kFiles = 40;
  const std::string text(4096, 'x');
  for (int i = 0; i < kFiles; ++i) origin.Set(std::to_string(i) + ".md", text);
  FakeTime t;
  Options o = Opts(t);
  o.max_bytes = 64 << 10;
  Store store(origin.Client(), o);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(store.Read("/a/" + std::to_string(i) + ".md").first, text);
      EXPECT_LE(store.Stats().kept_bytes, o.max_bytes);
    }
  }
  const Counters c = store.Stats();
  EXPECT_GT(c.evicted, 0u);
  EXPECT_GT(c.kept_bytes, o.max_bytes / 2);
  // The least recently used went first: the last files read are still kept, the first are not.
  const std::size_t asked = origin.Lines().size();
  store.Read("/a/39.md");
  EXPECT_EQ(origin.Lines().size(), asked);
  store.Read("/a/0.md");
  EXPECT_EQ(origin.Lines().size(), asked + 1);
}

TEST(ContentStore, ReadsTogetherSendOnlyWhatIsMissing) {
  Origin origin;
  origin.Set("x.md", "x");
  origin.Set("y.md", "y");
  FakeTime t;
  Store store(origin.Client(), Opts(t));
  ASSERT_FALSE(store.ReadDir("/a/").second);
  ASSERT_EQ(store.Read("/a/x.md").first, "x");
  const std::size_t asked = origin.Lines().size();
  auto reads = store.Together(4);
  std::vector<std::string> got;
  reads->ReadDir("/a/", [&](std::vector<webdav::FileInfo> entries, Error err) {
    got.push_back("listing " + std::to_string(entries.size()) + (err ? " failed" : ""));
    for (const auto& e : entries) {
      reads->Read(e.path, [&, name = e.name](std::string body, Error rerr) {
        got.push_back(name + "=" + body + (rerr ? " failed" : ""));
      });
    }
  });
  reads->Read("/a/none.md", [&](std::string, Error err) { got.push_back("none " + std::to_string(err.Code())); });
  reads->Run();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"listing 2", "none 404", "x.md=x", "y.md=y"}));
  const auto lines = origin.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(asked), lines.end()),
            std::vector<std::string>{"GET /dav/a/y.md"});
}

TEST(ContentStore, AnAnswerLivesAsLongAsItsContent) {
  Origin origin;
  origin.Set("x.md", "one");
  FakeTime t;
  Store store(origin.Client(), Opts(t));
  std::string tag;
  {
    Trace trace;
    ASSERT_FALSE(store.ReadDir("/").second);
    ASSERT_FALSE(store.ReadDir("/a/").second);
    ASSERT_EQ(store.Read("/a/x.md").first, "one");
    ASSERT_TRUE(trace.Keepable());
    EXPECT_EQ(trace.Size(), 3u) << "the root listing that named the folder, the folder, the file";
    tag = trace.Tag("v");
    store.KeepAnswer("page", Answer{200, {}, "<p>one</p>", tag}, trace);
  }
  ASSERT_NE(store.FindAnswer("page"), nullptr);
  EXPECT_EQ(store.FindAnswer("page")->body, "<p>one</p>");
  EXPECT_EQ(store.FindAnswer("other"), nullptr);

  // Unchanged after a refresh: still kept. Changed: gone.
  t.Pass(11s);
  ASSERT_NE(store.FindAnswer("page"), nullptr);
  ASSERT_TRUE(WaitOrigin(store, 6));
  EXPECT_NE(store.FindAnswer("page"), nullptr);
  origin.Set("x.md", "two");
  t.Pass(11s);
  ASSERT_NE(store.FindAnswer("page"), nullptr) << "stale, while its parts are refreshed";
  ASSERT_TRUE(WaitOrigin(store, 9));
  EXPECT_EQ(store.FindAnswer("page"), nullptr);

  // A read that failed on the way makes an answer that is not kept.
  origin.Down(true);
  t.Pass(200s);
  Trace failed;
  EXPECT_TRUE(store.Read("/a/x.md").second);
  EXPECT_FALSE(failed.Keepable());
}

// A page's tag is made of what it read, in no order: not of what the store happened to keep
// before (a root listing whose start-up read failed, or not), the order in which the reads came
// back, or a tag that the server called weak for a while.
TEST(ContentStore, TagIsTheContentAlone) {
  Origin origin;
  origin.Set("x.md", "one");
  origin.Set("y.md", "two");
  const auto page_tag = [&](const std::function<void(Store&)>& before, bool reversed, bool weak) {
    origin.Weak(weak);
    FakeTime t;
    Store store(origin.Client(), Opts(t));
    before(store);
    Trace trace;
    EXPECT_FALSE(store.ReadDir("/a/").second);
    for (const char* file : reversed ? std::vector{"/a/y.md", "/a/x.md"} : std::vector{"/a/x.md", "/a/y.md"}) {
      EXPECT_FALSE(store.Read(file).second) << file;
    }
    EXPECT_TRUE(trace.Keepable());
    return trace.Tag("v");
  };
  const auto nothing = [](Store&) {};
  const std::string want = page_tag(nothing, false, false);
  const struct {
    const char* name;
    std::function<void(Store&)> before;
    bool reversed;
    bool weak;
  } cases[] = {
      {"the content folder's listing kept", [](Store& s) { ASSERT_FALSE(s.ReadDir("/").second); }, false, false},
      {"the files kept, not the folder", [](Store& s) { ASSERT_FALSE(s.Read("/a/y.md").second); }, false, false},
      {"read in the other order", nothing, true, false},
      {"weak tags in the listing", nothing, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_tag(c.before, c.reversed, c.weak), want);
  }
  origin.Set("y.md", "three");
  EXPECT_NE(page_tag(nothing, false, false), want) << "changed content, another tag";
}

// The change hook hears what a refresh found changed, came or went, and nothing else.
TEST(ContentStore, TellsWhatChanged) {
  Origin origin;
  origin.Set("x.md", "one");
  FakeTime t;
  std::mutex mu;
  std::multiset<std::string> heard;
  Options o = Opts(t);
  o.on_change = [&](std::string_view path) {
    std::lock_guard lock(mu);
    heard.emplace(path);
  };
  Store store(origin.Client(), o);
  const auto heard_now = [&] {
    std::lock_guard lock(mu);
    return std::exchange(heard, {});
  };
  std::uint64_t answered = 0;
  const auto round = [&] {
    t.Pass(11s);
    EXPECT_FALSE(store.ReadDir("/a/").second);
    EXPECT_FALSE(store.Read("/a/x.md").second);
    answered += 2;
    EXPECT_TRUE(WaitOrigin(store, answered));
  };
  EXPECT_FALSE(store.ReadDir("/a/").second);
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  answered = 2;
  const struct {
    const char* name;
    std::function<void()> change;
    std::multiset<std::string> want;
  } cases[] = {
      {"unchanged", [] {}, {}},
      {"a file edited: its tag in the listing too", [&] { origin.Set("x.md", "two"); }, {"/a/", "/a/x.md"}},
      {"a file came", [&] { origin.Set("z.md", "new"); }, {"/a/", "/a/z.md"}},
      {"only weak for a while", [&] { origin.Weak(true); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    round();
    EXPECT_EQ(heard_now(), c.want);
  }
}

}  // namespace
}  // namespace platform::cache
