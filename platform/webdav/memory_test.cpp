/*
 * Checks the in-memory origin through its public methods: listing order, tags, failures on demand,
 * batched reads and use from several threads. Each test builds its own Memory, so request counts
 * start from zero and can be compared exactly. The tables run their rows in order against one
 * Memory: in the tag test a row depends on the one before, while the failure test mends what each
 * row set.
 */
#include "platform/webdav/memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform::webdav {
namespace {

// Turns each entry into one string, so that a whole listing compares at once, order included; "-"
// stands for a file without a media type.
std::vector<std::string> Paths(const std::vector<FileInfo>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.path + " " + (e.dir ? "dir" : e.content_type.empty() ? "-" : e.content_type));
  }
  return out;
}

TEST(Memory, ListsInTheOrderThingsCame) {
  Memory m;
  m.Put("/b/index.md", "# B\n");
  // Comes second in the root, because the Put before it already made "/b/" there. The path gains
  // its leading slash, as the expected "/a.md" shows.
  m.Put("a.md", "# A\n", "text/markdown");
  m.Put("/b/cover.png", "png");
  m.MakeFolder("/b/sub/");
  m.Put("/b/index.md", "# B again\n");  // keeps its place
  const struct {
    const char* folder;
    std::vector<std::string> want;
  } cases[] = {
      {"/", {"/b/ dir", "/a.md text/markdown"}},
      {"", {"/b/ dir", "/a.md text/markdown"}},
      {"/b/", {"/b/index.md -", "/b/cover.png image/png", "/b/sub/ dir"}},
      {"b", {"/b/index.md -", "/b/cover.png image/png", "/b/sub/ dir"}},
      {"/b/sub/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto [entries, err] = m.ReadDir(c.folder);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Paths(entries), c.want);
  }
  auto [entries, err] = m.ReadDir("/b/");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "index.md");
  // "# B again\n" is 10 bytes, so the size is that of the second Put, not the 4 of the first.
  EXPECT_EQ(entries[0].size, 10);
  EXPECT_EQ(entries[0].etag, m.Tag("/b/index.md"));
  EXPECT_EQ(entries[0].modified, Memory::kModified);
  EXPECT_EQ(entries[2].name, "sub");

  m.Remove("/b/");
  EXPECT_EQ(Paths(m.ReadDir("/").first), std::vector<std::string>{"/a.md text/markdown"});
  EXPECT_EQ(m.ReadDir("/b/").second.Code(), 404);
  EXPECT_EQ(m.Read("/b/index.md").second.Code(), 404);
}

TEST(Memory, TagsMoveWithTheContent) {
  Memory m;
  m.Put("/p/a.png", "one");
  const std::string first = m.Tag("/p/a.png");
  ASSERT_FALSE(first.empty());
  const struct {
    const char* content;
    const char* type;
    bool changes;
  } cases[] = {
      {"one", "", false}, {"two", "", true}, {"two", "image/png", false}, {"two", "image/webp", true}, {"one", "", true},
  };
  std::string tag = first;
  // The first Put took its type from ".png", so {"one", ""} and {"two", "image/png"} repeat what
  // is stored and keep the tag. "image/webp" changes the type alone, which is enough for a new
  // one. The variable tag moves along every round, so each row is compared with the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " " + c.type);
    m.Put("/p/a.png", c.content, c.type);
    EXPECT_EQ(m.Tag("/p/a.png") != tag, c.changes);
    tag = m.Tag("/p/a.png");
  }
  EXPECT_NE(tag, first);  // back to the first content, yet written anew

  auto [plain, err] = m.ReadIfNoneMatch("/p/a.png", "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(plain.not_modified);
  EXPECT_EQ(plain.file.content, "one");
  EXPECT_EQ(plain.file.content_type, "image/png");
  EXPECT_EQ(plain.etag, tag);
  auto [same, serr] = m.ReadIfNoneMatch("/p/a.png", tag);
  EXPECT_TRUE(same.not_modified);
  EXPECT_EQ(same.file.content, "");
  EXPECT_EQ(same.etag, tag);
  auto [old, oerr] = m.ReadIfNoneMatch("/p/a.png", first);
  EXPECT_FALSE(old.not_modified);
  EXPECT_EQ(old.file.content, "one");

  // Put and Tag don't count as requests. The read with the outdated tag counts as conditional
  // although it got the contents.
  EXPECT_EQ(m.Requests(Memory::kRead, "/p/a.png"), 1);
  EXPECT_EQ(m.Requests(Memory::kConditional, "/p/a.png"), 2);
  EXPECT_EQ(m.Requests(Memory::kConditional), 2);
  EXPECT_EQ(m.Requests(Memory::kListing), 0);
}

TEST(Memory, FailsOnDemandAsTheClientWould) {
  Memory m;
  m.Put("/p/index.md", "# P\n");
  m.Put("/q/index.md", "# Q\n");
  const struct {
    const char* fail;  // "" fails everything
    int status;
    const char* path;
    bool list;
    std::string want;
    int code;
  } cases[] = {
      {"/p/", 503, "/p/", true, "propfind /p/: 503 Service Unavailable", 503},
      {"/p/", 503, "/q/", true, "", 0},
      {"/p/index.md", Memory::kTransport, "/p/index.md", false, "get /p/index.md: Couldn't connect to server", 0},
      {"", 401, "/q/index.md", false, "get /q/index.md: 401 Unauthorized", 401},
      {"", 401, "/", true, "propfind /: 401 Unauthorized", 401},
      {"/zz/", 500, "/missing/", true, "propfind /missing/: 404 Not Found", 404},
      {"/zz/", 500, "/p/index.md", true, "propfind /p/index.md/: 404 Not Found", 404},
      {"/zz/", 500, "//p//index.md", false, "", 0},
  };
  // Failures match whole paths: one on "/p/" leaves "/q/" alone, and one on "/zz/" lets the
  // ordinary 404 through. Listing "/p/index.md" asks for "/p/index.md/", which no node has.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " " + c.path);
    m.Fail(c.fail, c.status);
    const Error err = c.list ? m.ReadDir(c.path).second : m.Read(c.path).second;
    EXPECT_EQ(err.Text(), c.want);
    // A transport failure has code 0 just like no error, so the text tells them apart.
    EXPECT_EQ(err.Code(), c.code);
    m.Mend(c.fail);
    EXPECT_FALSE(c.list ? m.ReadDir("/q/").second : m.Read("/q/index.md").second);
  }
}

TEST(Memory, TogetherRunsWhatItsCallbacksAdd) {
  Memory m;
  m.Put("/a/index.md", "# A\n");
  m.Put("/b/index.md", "# B\n");
  auto reads = m.Together(4);
  std::vector<std::string> seen;
  // The queue starts as the listing and "/none.md". The listing's callback adds two reads behind
  // them, so the 404 is seen before both files.
  reads->ReadDir("/", [&](std::vector<FileInfo> entries, Error err) {
    ASSERT_FALSE(err) << err.Text();
    for (const auto& e : entries) {
      reads->Read(e.path + "index.md", [&seen](std::string content, Error rerr) {
        seen.push_back(rerr ? rerr.Text() : content);
      });
    }
  });
  reads->Read("/none.md", [&](std::string, Error err) { seen.push_back(err.Text()); });
  reads->Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"get /none.md: 404 Not Found", "# A\n", "# B\n"}));
  EXPECT_EQ(m.Requests(Memory::kRead), 3);
  EXPECT_EQ(m.Requests(Memory::kListing, "/"), 1);
}

TEST(Memory, CountsEveryRequestFromManyThreads) {
  Memory m;
  m.Put("/p/a.md", "a");
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&m, i] {
      for (int j = 0; j < kEach; ++j) {
        if (i % 2 == 0) {
          EXPECT_EQ(m.Read("/p/a.md").first, "a");
        } else {
          // Each odd thread rewrites a file of its own, so four files join "a.md" and the last
          // listing has 5 entries.
          m.Put("/p/b" + std::to_string(i) + ".md", std::to_string(j));
          EXPECT_FALSE(m.ReadDir("/p/").second);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Requests(Memory::kRead, "/p/a.md"), kThreads / 2 * kEach);
  // Four threads of 200 rounds give 800 of each kind. This check comes before the listing below,
  // which would make it 801.
  EXPECT_EQ(m.Requests(Memory::kListing, "/p/"), kThreads / 2 * kEach);
  EXPECT_EQ(m.ReadDir("/p/").first.size(), 1u + kThreads / 2);
}

}  // namespace
}  // namespace platform::webdav
