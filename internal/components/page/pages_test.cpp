#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/components/page/resource.hpp"
#include "platform/log/log.hpp"
#include "platform/context/context.hpp"
#include "platform/webdav/client.hpp"
#include "platform/webdav/memory.hpp"
#include "tests/webdav/double.hpp"

namespace page {
namespace {

std::string Answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Entry(const std::string& href, const std::string& type) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
         (type.empty() ? "<d:collection/>" : "") + "</d:resourcetype><d:getcontenttype>" + type +
         "</d:getcontenttype><d:getcontentlength>4</d:getcontentlength><d:getetag>\"e\"</d:getetag>"
         "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string Listing(const std::vector<std::string>& entries) {
  std::string body = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
  for (const auto& e : entries) body += e;
  return Answer("207 Multi-Status", body + "</d:multistatus>");
}

// A content folder of twelve page folders with three broken ones in the middle, served by a
// double that records every request's line and how many were being answered at once. The first
// `gather` page requests are held until that many are in, so that a client that sends them at
// once is seen doing so; every other request is held a little, to show any overlap.
class Content {
 public:
  explicit Content(int gather)
      : gather_(gather), server_([this](int, int, const std::string& request) { return Serve(request); }) {}

  std::string BaseURL() const { return server_.BaseURL(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int MostAtOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

  static std::vector<std::string> Pages() {
    std::vector<std::string> uids;
    for (int i = 0; i < 12; ++i) uids.push_back("p" + std::to_string(i));
    return uids;
  }

 private:
  webdavtest::Double::Reply Serve(const std::string& request) {
    const std::string line = request.substr(0, request.find(" HTTP/1.1"));
    std::unique_lock<std::mutex> lock(mu_);
    lines_.push_back(line);
    ++active_;
    most_ = std::max(most_, active_);
    changed_.notify_all();
    if (line != "PROPFIND /dav/" && held_ < gather_) {
      ++held_;
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ >= gather_; });
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(30), [] { return false; });
    }
    --active_;
    lock.unlock();
    // p7's content file: the server closes the connection without a word.
    if (line == "GET /dav/p7/index.md") return {"", true};
    return {Reply(line), false};
  }

  static std::string Reply(const std::string& line) {
    if (line == "PROPFIND /dav/") {
      std::vector<std::string> entries = {Entry("/dav/", ""), Entry("/dav/.hidden/", ""), Entry("/dav/_drafts/", "")};
      for (const auto& uid : Pages()) entries.push_back(Entry("/dav/" + uid + "/", ""));
      entries.push_back(Entry("/dav/top.md", "text/markdown"));
      return Listing(entries);
    }
    if (line == "PROPFIND /dav/top.md/") return Answer("404 Not Found", "");
    // p4: no cover image; p5: its content file answers 500.
    if (line.rfind("PROPFIND /dav/p", 0) == 0) {
      const std::string uid = line.substr(std::string("PROPFIND /dav/").size(), line.size() - 15);
      const std::string folder = "/dav/" + uid + "/";
      std::vector<std::string> entries = {Entry(folder, ""), Entry(folder + "index.md", "text/markdown")};
      if (uid != "p4") entries.push_back(Entry(folder + "cover.png", "image/png"));
      return Listing(entries);
    }
    if (line == "GET /dav/p5/index.md") return Answer("500 Internal Server Error", "");
    if (line.rfind("GET /dav/p", 0) == 0) {
      const std::string text = "# Page " + line.substr(10, line.find('/', 10) - 10) + "\n";
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    }
    return Answer("400 Bad Request", "");
  }

  const int gather_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int active_ = 0, most_ = 0, held_ = 0;
  webdavtest::Double server_;
};

struct Outcome {
  std::vector<PageHeader> pages;
  platform::Error err;
  std::vector<std::string> log;  // without the time stamps
  std::vector<std::string> requests;
  int most_at_once = 0;
};

Outcome GetPagesWith(int concurrency) {
  Content content(concurrency);
  platform::webdav::ClientOptions o;
  o.allow_insecure_for_tests = true;
  Service svc(platform::webdav::Client::New(content.BaseURL(), "test", "pw", o), "https://images.example.org",
              concurrency);
  Outcome run;
  platform::log::SetLevel(platform::log::Level::Debug);
  platform::log::SetSink([&](std::string_view l) { run.log.emplace_back(l.substr(l.find(' ', l.find(' ') + 1) + 1)); });
  std::tie(run.pages, run.err) = svc.GetPages(platform::context::Context(), "en");
  platform::log::SetSink(nullptr);
  platform::log::SetLevel(platform::log::Level::Info);
  run.requests = content.Lines();
  run.most_at_once = content.MostAtOnce();
  return run;
}

// The requests without repeats: a request that meets a connection the server has closed is
// sent again, as often as libcurl finds another such connection in its cache.
std::vector<std::string> Distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(GetPagesAtOnce, SameRequestsPagesAndLogAsOneAfterAnother) {
  const Outcome one = GetPagesWith(1);
  const Outcome four = GetPagesWith(4);

  // One after another: never two requests at once, the root listing first, then per folder its
  // listing and its content file; the "." and "_" folders are not read.
  EXPECT_EQ(one.most_at_once, 1);
  std::vector<std::string> want = {"PROPFIND /dav/"};
  for (const auto& uid : Content::Pages()) {
    want.push_back("PROPFIND /dav/" + uid + "/");
    want.push_back("GET /dav/" + uid + "/index.md");
    // p7's content file is sent again on a new connection, and once more offering only HTTP/1.1.
    if (uid == "p7") want.insert(want.end(), 2, want.back());
  }
  want.push_back("PROPFIND /dav/top.md/");
  EXPECT_EQ(one.requests, want);

  // Four at once, never more, and the same requests.
  EXPECT_EQ(four.most_at_once, 4);
  EXPECT_EQ(four.requests.front(), "PROPFIND /dav/");
  EXPECT_EQ(Distinct(four.requests), Distinct(one.requests));

  // The broken folders are left out and logged, in listing order.
  std::vector<std::string> want_pages;
  for (const auto& uid : Content::Pages()) {
    if (uid != "p4" && uid != "p5" && uid != "p7") want_pages.push_back(uid + ": Page " + uid.substr(1));
  }
  const std::vector<std::string> want_failed = {
      "path=p4 err=\"mal formed input: no cover image in p4\"",
      "path=p5 err=\"get /p5/index.md: 500 Internal Server Error\"",
      "path=p7 err=\"get /p7/index.md: Server returned nothing (no headers, no data)\"",
      "path=top.md err=\"not found\"",
  };
  for (const Outcome* run : {&one, &four}) {
    ASSERT_FALSE(run->err) << run->err.Text();
    std::vector<std::string> pages;
    for (const auto& p : run->pages) pages.push_back(p.UID + ": " + p.Title);
    EXPECT_EQ(pages, want_pages);
    std::vector<std::string> failed;
    int scanned = 0;
    for (const auto& l : run->log) {
      if (l.rfind("ERROR could not open path ", 0) == 0) failed.push_back(l.substr(26, l.size() - 27));
      if (l.rfind("DEBUG loaded page infos ", 0) == 0) ++scanned;
    }
    EXPECT_EQ(failed, want_failed);
    EXPECT_EQ(scanned, 12);
  }
  // The same tiles and the same log lines, in the same order.
  ASSERT_EQ(four.pages.size(), one.pages.size());
  for (std::size_t i = 0; i < one.pages.size(); ++i) {
    EXPECT_EQ(four.pages[i].UID, one.pages[i].UID);
    EXPECT_EQ(four.pages[i].Title, one.pages[i].Title);
    EXPECT_EQ(four.pages[i].CoverImageUID, one.pages[i].CoverImageUID);
  }
  EXPECT_EQ(four.log, one.log);
}

// The client leaves once the content server has answered `after` requests.
struct LeavesAfter final : platform::context::Cancellation {
  LeavesAfter(const platform::webdav::Memory& m, int n) : memory(m), after(n) {}
  bool Canceled() const override {
    using platform::webdav::Memory;
    return memory.Requests(Memory::kListing) + memory.Requests(Memory::kRead) >= after;
  }
  const platform::webdav::Memory& memory;
  int after;
};

TEST(GetPages, AClientThatLeftCostsAtMostTheReadsInFlight) {
  using platform::webdav::Memory;
  constexpr int kFolders = 20;
  for (const int concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    auto memory = std::make_shared<Memory>();
    for (int i = 0; i < kFolders; ++i) {
      memory->Put("/p" + std::to_string(i) + "/index.md", "# Page " + std::to_string(i) + "\n");
      memory->Put("/p" + std::to_string(i) + "/cover.png", "png", "image/png");
    }
    auto svc = New(memory, "https://images.example", concurrency);
    const int before = memory->Requests(Memory::kListing) + memory->Requests(Memory::kRead);
    // Gone after the root listing and two folders' reads: one folder's listing and file each,
    // and in flight then at most `concurrency` folders' two reads.
    const int leaves = before + 5;
    const platform::context::Context ctx =
        platform::context::Context().WithCancellation(std::make_shared<LeavesAfter>(*memory, leaves));
    const auto [pages, err] = svc->GetPages(ctx, "de");
    EXPECT_TRUE(Is(err, platform::context::ErrCanceled)) << err.Text();
    const int asked = memory->Requests(Memory::kListing) + memory->Requests(Memory::kRead);
    EXPECT_LE(asked, leaves + 2 * concurrency);
    EXPECT_GE(asked, leaves);
    // Without a client that leaves, every folder is read.
    ASSERT_FALSE(svc->GetPages({}, "de").second);
    EXPECT_EQ(memory->Requests(Memory::kListing) + memory->Requests(Memory::kRead) - asked, 1 + 2 * kFolders);
  }
}

}  // namespace
}  // namespace page
