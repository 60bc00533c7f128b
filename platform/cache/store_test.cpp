#include "platform/cache/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/webdav/memory.hpp"

namespace platform::cache {
namespace {

using namespace std::chrono_literals;
using webdav::Memory;

// The in-memory origin, whose requests can be held until released, so that a test sees what
// the store does while a read is out, and whose listings can call every tag weak, as a server
// may while a file is new.
class Held final : public webdav::Origin {
 public:
  explicit Held(std::shared_ptr<Memory> memory) : memory_(std::move(memory)) {}

  void Weak(bool weak) {
    std::lock_guard lock(mu_);
    weak_ = weak;
  }

  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Waits until `n` requests wait.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }

  std::pair<std::vector<webdav::FileInfo>, Error> ReadDir(std::string_view path) override {
    Wait();
    auto listed = memory_->ReadDir(path);
    std::lock_guard lock(mu_);
    for (webdav::FileInfo& f : listed.first) {
      if (weak_ && !f.etag.empty() && !f.etag.starts_with("W/")) f.etag = "W/" + f.etag;
    }
    return listed;
  }
  std::pair<std::string, Error> Read(std::string_view path) override {
    Wait();
    return memory_->Read(path);
  }
  std::pair<webdav::Conditional, Error> ReadIfNoneMatch(std::string_view path, std::string_view etag) override {
    Wait();
    return memory_->ReadIfNoneMatch(path, etag);
  }
  std::unique_ptr<webdav::Reads> Together(int parallel) override { return memory_->Together(parallel); }

 private:
  void Wait() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --held_;
  }

  std::shared_ptr<Memory> memory_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool weak_ = false;
  int held_ = 0;
};

// The folders "a" and "b"; the files are the tests' own.
struct Site {
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();
  std::shared_ptr<Held> origin = std::make_shared<Held>(memory);
  Site() {
    memory->MakeFolder("/a/");
    memory->MakeFolder("/b/");
  }
  int Requests() const {
    return memory->Requests(Memory::kListing) + memory->Requests(Memory::kRead) + memory->Requests(Memory::kConditional);
  }
};

// Time that moves only when a test says so.
struct FakeTime {
  std::atomic<std::int64_t> ms{0};
  Clock clock() {
    return [this] { return TimePoint(std::chrono::milliseconds(ms.load())); };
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

TEST(ContentStore, FreshThenStaleWithOneConditionalRefresh) {
  Site site;
  site.memory->Put("/a/x.md", "one");
  FakeTime t;
  Store store(site.origin, Opts(t));
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  EXPECT_EQ(site.memory->Requests(Memory::kRead, "/a/x.md"), 1);
  EXPECT_EQ(site.Requests(), 1);

  // Past max age: answered at once, one refresh however many ask while it is out.
  t.Pass(11s);
  site.origin->Hold(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.Read("/a/x.md").first, "one");
  site.origin->WaitHeld(1);
  site.origin->Hold(false);
  store.WaitRefreshes();
  EXPECT_EQ(site.memory->Requests(Memory::kConditional, "/a/x.md"), 1);
  EXPECT_EQ(store.Stats().origin_not_modified, 1u);

  // Changed: the refresh brings the new text, and the one after it is fresh again.
  site.memory->Put("/a/x.md", "two");
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  store.WaitRefreshes();
  EXPECT_EQ(store.Read("/a/x.md").first, "two");
  EXPECT_EQ(site.Requests(), 3);
  const Counters c = store.Stats();
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.stale, 6u);
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.origin_ok, 2u);
}

TEST(ContentStore, FirstReadsAreCoalesced) {
  Site site;
  site.memory->Put("/a/x.md", "text");
  FakeTime t;
  Store store(site.origin, Opts(t));
  site.origin->Hold(true);
  constexpr int kAtOnce = 200;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&] { right += store.Read("/a/x.md").first == "text" ? 1 : 0; });
  }
  site.origin->WaitHeld(1);
  while (store.Stats().coalesced < kAtOnce - 1) std::this_thread::yield();
  site.origin->Hold(false);
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), kAtOnce);
  EXPECT_EQ(site.Requests(), 1);
  EXPECT_EQ(store.Stats().coalesced, static_cast<std::uint64_t>(kAtOnce - 1));
}

TEST(ContentStore, WhatTheKeptListingDoesNotNameIsMissing) {
  Site site;
  site.memory->Put("/a/x.md", "text");
  FakeTime t;
  Store store(site.origin, Opts(t));
  ASSERT_FALSE(store.ReadDir("/").second);
  ASSERT_FALSE(store.ReadDir("/a/").second);
  const int asked = site.Requests();
  const struct {
    const char* path;
    bool listing;
  } cases[] = {{"/zz/", true}, {"/a b/", true}, {"/zz/index.md", false}, {"/a/nope.md", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Error err = c.listing ? store.ReadDir(c.path).second : store.Read(c.path).second;
    EXPECT_EQ(err.Code(), 404);
  }
  EXPECT_EQ(site.Requests(), asked);
  EXPECT_EQ(store.Stats().unlisted, std::size(cases));
  EXPECT_TRUE(store.CanAnswer("/"));
  EXPECT_FALSE(store.CanAnswer("/b/"));
}

TEST(ContentStore, ServesThroughAnOutageAndAsksAtMostOncePerMaxAge) {
  Site site;
  site.memory->Put("/a/x.md", "kept");
  FakeTime t;
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetSink([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  });
  {
    Store store(site.origin, Opts(t, 10s, 120s));
    ASSERT_EQ(store.Read("/a/x.md").first, "kept");
    site.memory->Fail("", 503);
    int asked = 1;
    // Each step: time passes, then a read, which is always the kept text; whether a refresh
    // goes out.
    const struct {
      std::chrono::milliseconds pass;
      bool refresh;
    } steps[] = {{11s, true}, {5s, false}, {6s, true}, {50s, true}, {1s, false}, {40s, true}};
    for (const auto& s : steps) {
      SCOPED_TRACE(t.ms.load());
      t.Pass(s.pass);
      EXPECT_EQ(store.Read("/a/x.md").first, "kept");
      store.WaitRefreshes();
      if (s.refresh) ++asked;
      EXPECT_EQ(site.Requests(), asked);
      EXPECT_EQ(store.Stats().origin_failed + 1, static_cast<std::uint64_t>(asked));
    }
    EXPECT_TRUE(store.Stats().failing);
    // Past max age and the stale bound: the failure passes through.
    t.Pass(120s);
    EXPECT_EQ(store.Read("/a/x.md").second.Code(), 503);
    site.memory->Mend("");
    site.memory->Put("/a/x.md", "back");
    EXPECT_EQ(store.Read("/a/x.md").first, "back");
    EXPECT_FALSE(store.Stats().failing);
  }
  log::SetSink(nullptr);
  std::lock_guard lock(lines_mu);
  // What is told and when is the health's own table test; here, that the store tells it: at
  // the first failure, a minute on, at the failed read two minutes later, and at the end.
  ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("err=\"get /a/x.md: 503 Service Unavailable\""), std::string::npos) << lines[0];
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("WARN content server failing")) << lines[i];
  EXPECT_TRUE(lines[3].starts_with("INFO content server answers again")) << lines[3];
}

TEST(ContentStore, NeverStaleWithoutAStaleBound) {
  Site site;
  site.memory->Put("/a/x.md", "one");
  FakeTime t;
  Store store(site.origin, Opts(t, 10s, 0s));
  ASSERT_EQ(store.Read("/a/x.md").first, "one");
  site.memory->Put("/a/x.md", "two");
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").first, "two") << "read while the request waits";
  site.memory->Fail("", 503);
  t.Pass(11s);
  EXPECT_EQ(store.Read("/a/x.md").second.Code(), 503);
}

TEST(ContentStore, KeepsWithinItsBound) {
  Site site;
  constexpr int kFiles = 40;
  const std::string text(4096, 'x');
  for (int i = 0; i < kFiles; ++i) site.memory->Put("/a/" + std::to_string(i) + ".md", text);
  FakeTime t;
  Options o = Opts(t);
  o.max_bytes = 64 << 10;
  Store store(site.origin, o);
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
  const int asked = site.Requests();
  store.Read("/a/39.md");
  EXPECT_EQ(site.Requests(), asked);
  store.Read("/a/0.md");
  EXPECT_EQ(site.Requests(), asked + 1);
}

TEST(ContentStore, ReadsTogetherSendOnlyWhatIsMissing) {
  Site site;
  site.memory->Put("/a/x.md", "x");
  site.memory->Put("/a/y.md", "y");
  FakeTime t;
  Store store(site.origin, Opts(t));
  ASSERT_FALSE(store.ReadDir("/a/").second);
  ASSERT_EQ(store.Read("/a/x.md").first, "x");
  const int asked = site.Requests();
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
  EXPECT_EQ(site.Requests(), asked + 1);
  EXPECT_EQ(site.memory->Requests(Memory::kRead, "/a/y.md"), 1);
}

// An answer made from the root listing, the folder's listing and its file.
std::string Make(Store& store, const std::string& key, const std::string& body) {
  Trace trace;
  EXPECT_FALSE(store.ReadDir("/").second);
  EXPECT_FALSE(store.ReadDir("/a/").second);
  EXPECT_FALSE(store.Read("/a/x.md").second);
  EXPECT_TRUE(trace.Keepable());
  EXPECT_EQ(trace.Size(), 3u) << "the root listing that named the folder, the folder, the file";
  const std::string tag = trace.Tag("v");
  EXPECT_TRUE(store.KeepAnswer(key, Answer{200, {}, body, tag}, trace));
  return tag;
}

std::string Body(Store& store, const std::string& key) {
  const auto a = store.FindAnswer(key);
  return a == nullptr ? "(none)" : a->body;
}

TEST(ContentStore, AnAnswerLivesAsLongAsItsContent) {
  Site site;
  site.memory->Put("/a/x.md", "one");
  FakeTime t;
  Store store(site.origin, Opts(t));
  Make(store, "page", "<p>one</p>");
  EXPECT_EQ(Body(store, "page"), "<p>one</p>");
  EXPECT_EQ(Body(store, "other"), "(none)");

  // Unchanged after a refresh: still kept, and fresh again.
  t.Pass(11s);
  EXPECT_EQ(Body(store, "page"), "<p>one</p>");
  store.WaitRefreshes();
  EXPECT_EQ(site.memory->Requests(Memory::kConditional, "/a/x.md"), 1);
  const std::uint64_t hits = store.Stats().hits;
  EXPECT_EQ(Body(store, "page"), "<p>one</p>");
  EXPECT_EQ(store.Stats().hits, hits + 1) << "fresh once its parts were refreshed";

  // Past the stale bound too: not answered, the request reads anew.
  t.Pass(200s);
  EXPECT_EQ(Body(store, "page"), "(none)");

  // A read that failed on the way makes an answer that is not kept.
  site.memory->Fail("", 503);
  Trace failed;
  EXPECT_TRUE(store.Read("/a/x.md").second);
  EXPECT_FALSE(failed.Keepable());
}

TEST(ContentStore, AChangedAnswerIsRenderedOnceWhileTheOthersGetTheKeptBytes) {
  // Each case: what happens to the answer's content, and what the request told to render it
  // anew ends with; then what the next requests get.
  const struct {
    const char* name;
    bool change;       // the file changes (else the folder goes)
    // "kept": a new answer; "unkept": none, answered 404 (a page that went); "failed": a read
    // the render needed failed (500); "left": its client left before the first byte.
    const char* ends;
    const char* then;
  } cases[] = {
      {"edited, rendered anew", true, "kept", "<p>two</p>"},
      {"edited, the render failed", true, "failed", "<p>one</p>"},
      {"edited, its renderer left", true, "left", "<p>one</p>"},
      {"its folder went", false, "unkept", "(none)"},
      // The render looked only for its folder's name in the root listing, and read nothing.
      {"its folder went, only its name looked for", false, "unlisted", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.memory->Put("/a/x.md", "one");
    site.memory->Put("/a/y.md", "a file no answer was made from yet");
    FakeTime t;
    Store store(site.origin, Opts(t));
    Make(store, "page", "<p>one</p>");
    if (c.change) {
      site.memory->Put("/a/x.md", "two");
    } else {
      site.memory->Remove("/a/");
    }
    t.Pass(11s);
    EXPECT_EQ(Body(store, "page"), "<p>one</p>") << "stale, its check queued";
    store.WaitRefreshes();
    // One request renders anew; the others are given the kept bytes meanwhile.
    const Store::Found first = store.Look("page");
    EXPECT_EQ(first.answer, nullptr);
    EXPECT_TRUE(first.renew);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Body(store, "page"), "<p>one</p>");
    if (std::string(c.ends) == "kept") {
      Make(store, "page", "<p>two</p>");
    } else {
      Trace trace;
      if (std::string(c.ends) == "failed") site.memory->Fail("", 503);
      if (std::string(c.ends) != "unlisted") store.ReadDir("/");
      store.ReadDir("/a/");
      store.Read("/a/x.md");
      if (std::string(c.ends) == "failed") {
        EXPECT_EQ(store.Read("/a/y.md").second.Code(), 503);
      }
      const std::string ends = c.ends;
      store.Unrenewed("page", trace, ends == "failed" ? 500 : ends == "left" ? 0 : 404);
      site.memory->Mend("");
    }
    if (std::string(c.ends) == "failed" || std::string(c.ends) == "left") {
      EXPECT_TRUE(store.Look("page").renew) << "the next request tries again";
    }
    if (std::string(c.ends) == "unkept" || std::string(c.ends) == "unlisted") {
      EXPECT_FALSE(store.Look("page").renew) << "gone: the next request renders like any other";
    }
    EXPECT_EQ(Body(store, "page"), c.then);
  }
}

// A page's tag is made of what it read, in no order: not of what the store happened to keep
// before (a root listing whose start-up read failed, or not), the order in which the reads came
// back, or a tag that the server called weak for a while.
TEST(ContentStore, TagIsTheContentAlone) {
  Site site;
  site.memory->Put("/a/x.md", "one");
  site.memory->Put("/a/y.md", "two");
  const auto page_tag = [&](const std::function<void(Store&)>& before, bool reversed, bool weak) {
    site.origin->Weak(weak);
    FakeTime t;
    Store store(site.origin, Opts(t));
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
  site.memory->Put("/a/y.md", "three");
  EXPECT_NE(page_tag(nothing, false, false), want) << "changed content, another tag";
}

// The change hook hears what a refresh found changed, came or went, and nothing else, once the
// store's lock is let go.
TEST(ContentStore, TellsWhatChanged) {
  Site site;
  site.memory->Put("/a/x.md", "one");
  site.memory->Put("/a/y.md", "two");
  FakeTime t;
  std::mutex mu;
  std::multiset<std::string> heard;
  Store* self = nullptr;
  Options o = Opts(t);
  o.on_change = [&](std::string_view path) {
    EXPECT_TRUE(self->CanAnswer("/a/")) << "told under the store's lock";
    std::lock_guard lock(mu);
    heard.emplace(path);
  };
  Store store(site.origin, o);
  self = &store;
  const auto heard_now = [&] {
    std::lock_guard lock(mu);
    return std::exchange(heard, {});
  };
  // Past max age, the folder and a file of it asked again: both are refreshed.
  const auto round = [&] {
    t.Pass(11s);
    EXPECT_FALSE(store.ReadDir("/a/").second);
    store.Read("/a/x.md");
    store.WaitRefreshes();
  };
  EXPECT_FALSE(store.ReadDir("/a/").second);
  EXPECT_EQ(store.Read("/a/x.md").first, "one");
  const struct {
    const char* name;
    std::function<void()> change;
    std::multiset<std::string> want;
  } cases[] = {
      {"unchanged", [] {}, {}},
      {"only weak for a while", [&] { site.origin->Weak(true); }, {}},
      {"strong again", [&] { site.origin->Weak(false); }, {}},
      {"a file edited: its tag in the listing too", [&] { site.memory->Put("/a/x.md", "two"); }, {"/a/", "/a/x.md"}},
      {"a file came", [&] { site.memory->Put("/a/z.md", "new"); }, {"/a/", "/a/z.md"}},
      {"a folder came", [&] { site.memory->MakeFolder("/a/sub/"); }, {"/a/", "/a/sub/"}},
      {"a file and a folder went", [&] {
         site.memory->Remove("/a/y.md");
         site.memory->Remove("/a/sub/");
       }, {"/a/", "/a/y.md", "/a/sub/"}},
      {"the file read went", [&] { site.memory->Remove("/a/x.md"); }, {"/a/", "/a/x.md"}},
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
