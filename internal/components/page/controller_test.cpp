#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/components/images/uid.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/log/log.hpp"
#include "platform/webdav/memory.hpp"

namespace page {
namespace {

using platform::webdav::FileInfo;
using platform::webdav::Memory;

constexpr std::string_view kImages = "https://images.example.org";

std::string Cover(const std::string& path) { return images::UIDFromPath(path).first; }

class PageService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new std::shared_ptr<Memory>(std::make_shared<Memory>());
    auto& s = **origin_;
    s.Put("/both/index.md", "# Default title\n");
    s.Put("/both/index.en.md", "# English title\n");
    s.Put("/both/cover.png", "png");
    s.Put("/two-defaults/a.md", "# A\n");
    s.Put("/two-defaults/b.md", "# B\n");
    s.Put("/two-defaults/c.png", "png");
    s.Put("/two-langs/a.en.md", "# A\n");
    s.Put("/two-langs/b.en.md", "# B\n");
    s.Put("/two-langs/x.md", "# X\n");
    s.Put("/two-langs/c.jpg", "jpg");
    s.Put("/two-images/index.md", "# Images\n");
    s.Put("/two-images/a.png", "png");
    s.Put("/two-images/b.jpg", "jpg");
    s.Put("/two-images/c.webp", "webp");
    s.Put("/no-lang/index..md", "# Empty language\n");
    s.Put("/no-lang/index.md", "# Default\n");
    s.Put("/no-lang/p.png", "png");
    s.Put("/crlf/index.md", "intro\r\n# Windows\r\nbody\r\n");
    s.Put("/crlf/p.png", "png");
    s.Put("/hashes/index.md", "##  Not this\n#x nor this\n#  Real one  \n");
    s.Put("/hashes/p.png", "png");
    s.Put("/hash-only/index.md", "#\n  \n   Next line\n");
    s.Put("/hash-only/p.png", "png");
    s.Put("/caf\xC3\xA9 bar/index.md", "# Caf\xC3\xA9\n");
    s.Put("/caf\xC3\xA9 bar/cover image.png", "png");
    s.Put("/wrong-names/index.MD", "# Upper\n");
    s.Put("/wrong-names/index.x.en.md", "# Four parts\n");
    s.Put("/wrong-names/index.txt", "# Text\n");
    s.Put("/wrong-names/p.png", "png");
    s.Put("/no-cover/index.md", "# No cover\n");
    s.Put("/no-cover/photo.pngx", "png");
    s.Put("/no-title/index.md", "no heading\n##x\n");
    s.Put("/no-title/p.png", "png");
    s.Put("/.hidden/index.md", "# Hidden\n");
    s.Put("/.hidden/p.png", "png");
    s.Put("/_drafts/index.md", "# Draft\n");
    s.Put("/_drafts/p.png", "png");
    s.Put("/top.md", "# A plain file\n");
    s.Put("/front/index.md", "---\ndescription: Vom See\nweight: 2\n---\n# Am See\n\nErster Absatz.\n");
    s.Put("/front/p.png", "png");
    s.Put("/broken-front/index.md", "---\ndate: [\n---\n# Kaputt\n\nErster <Absatz>.\n");
    s.Put("/broken-front/p.png", "png");
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  void SetUp() override { client_ = *origin_; }

  // A folder's entries as the origin lists them, to learn its order.
  std::vector<FileInfo> List(const std::string& uid) {
    auto [entries, err] = client_->ReadDir("/" + uid + "/");
    EXPECT_FALSE(err) << err.Text();
    return entries;
  }
  std::string FirstOf(const std::string& uid, std::initializer_list<std::string> names, bool last = false) {
    std::string found;
    for (const auto& e : List(uid)) {
      if (std::find(names.begin(), names.end(), e.name) == names.end()) continue;
      if (found.empty() || last) found = e.path;
    }
    return found;
  }

  // The content of every test, which none changes.
  static std::shared_ptr<Memory>* origin_;
  std::shared_ptr<Memory> client_;
};
std::shared_ptr<Memory>* PageService::origin_ = nullptr;

TEST_F(PageService, ReadsOnePageFolder) {
  Service svc(client_, kImages);
  const std::string first_default = FirstOf("two-defaults", {"a.md", "b.md"});
  const std::string last_lang = FirstOf("two-langs", {"a.en.md", "b.en.md"}, true);
  const std::string last_image = FirstOf("two-images", {"a.png", "b.jpg", "c.webp"}, true);
  const struct {
    const char* uid;
    const char* lang;
    std::string title;
    std::string cover;
  } cases[] = {
      {"both", "en", "English title", Cover("/both/cover.png")},
      {"both", "de", "Default title", Cover("/both/cover.png")},
      {"both", "", "Default title", Cover("/both/cover.png")},
      {"two-defaults", "de", first_default == "/two-defaults/a.md" ? "A" : "B", Cover("/two-defaults/c.png")},
      {"two-langs", "en", last_lang == "/two-langs/a.en.md" ? "A" : "B", Cover("/two-langs/c.jpg")},
      {"two-langs", "de", "X", Cover("/two-langs/c.jpg")},
      {"two-images", "de", "Images", Cover(last_image)},
      {"no-lang", "", "Empty language", Cover("/no-lang/p.png")},
      {"no-lang", "en", "Default", Cover("/no-lang/p.png")},
      {"crlf", "de", "Windows\r", Cover("/crlf/p.png")},
      {"hashes", "de", "Real one  ", Cover("/hashes/p.png")},
      {"hash-only", "de", "Next line", Cover("/hash-only/p.png")},
      {"caf\xC3\xA9 bar", "de", "Caf\xC3\xA9", Cover("/caf\xC3\xA9 bar/cover image.png")},
      {"_drafts", "de", "Draft", Cover("/_drafts/p.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " " + c.lang);
    auto [h, err] = svc.getPageHeaders({}, c.uid, c.lang);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(h.UID, c.uid);
    EXPECT_EQ(h.Title, c.title);
    EXPECT_EQ(h.CoverImageUID, c.cover);
  }
}

TEST_F(PageService, BrokenFolders) {
  Service svc(client_, kImages);
  auto wrong = std::make_shared<Memory>();
  wrong->Fail("", 401);
  Service denied(wrong, kImages);
  const struct {
    const char* uid;
    const Service* svc;
    std::string want;
    const platform::Error* is;
  } cases[] = {
      {"missing", &svc, "not found", &ErrNotFound},
      {"top.md", &svc, "not found", &ErrNotFound},
      {"wrong-names", &svc, "mal formed input: no content file in wrong-names", &ErrMalFormedInput},
      {"no-title", &svc, "mal formed input: no matches for title", &ErrMalFormedInput},
      {"no-cover", &svc, "mal formed input: no cover image in no-cover", &ErrMalFormedInput},
      {"both", &denied, "propfind /both/: 401 Unauthorized", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto [h, err] = c.svc->getPageHeaders({}, c.uid, "en");
    EXPECT_EQ(err.Text(), c.want);
    if (c.is != nullptr) {
      EXPECT_TRUE(platform::Is(err, *c.is));
    } else {
      EXPECT_EQ(err.Code(), 401);
    }
    EXPECT_EQ(h.UID, "");

    // GetPage returns the placeholder beside the same error.
    auto [page, perr] = c.svc->GetPage({}, c.uid, "en");
    EXPECT_EQ(perr.Text(), c.want);
    EXPECT_EQ(page.UID, c.uid);
    EXPECT_EQ(page.Title, "This is my page Title");
  }
  auto [pages, err] = denied.GetPages({}, "");
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(err.Text(), "propfind /: 401 Unauthorized");
}

TEST_F(PageService, GetPageOfAGoodFolderIsThePlaceholder) {
  Service svc(client_, kImages);
  std::vector<std::string> lines;
  platform::log::SetLevel(platform::log::Level::Debug);
  platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto [page, err] = svc.GetPage({}, "both", "en");
  platform::log::SetSink(nullptr);
  platform::log::SetLevel(platform::log::Level::Info);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(page.UID, "both");
  EXPECT_EQ(page.Title, "This is my page Title");
  EXPECT_EQ(page.CoverImageUID, "uid");
  EXPECT_EQ(page.Content.rfind("<h1>LOL</h1>", 0), 0u);

  ASSERT_EQ(lines.size(), 2u);
  FileInfo cover, content;
  for (const auto& e : List("both")) {
    if (e.name == "cover.png") cover = e;
    if (e.name == "index.en.md") content = e;
  }
  std::string want = " DEBUG loaded page infos cover=";
  platform::log::AppendQuotedIfNeeded(want, cover.String());
  want += " content=";
  platform::log::AppendQuotedIfNeeded(want, content.String());
  EXPECT_NE(lines[0].find(want + "\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" DEBUG got page page=\"{both English title " + Cover("/both/cover.png") + "}\" err=<nil>\n"),
            std::string::npos)
      << lines[1];
}

TEST_F(PageService, MarkdownModeGivesThePagesAsWritten) {
  const Service svc(client_, kImages, 1, ContentMode::kMarkdown);
  platform::log::SetSink([](std::string_view) {});
  const struct {
    const char* uid;
    const char* lang;
    Page want;
    const char* err;
  } cases[] = {
      {"both", "en", {"both", "English title", Cover("/both/cover.png"), ""}, ""},
      {"crlf", "de", {"crlf", "Windows", Cover("/crlf/p.png"), "<p>intro</p>\n<p>body</p>\n"}, ""},
      {"hash-only", "de", {"hash-only", "Next line", Cover("/hash-only/p.png"), ""}, ""},
      {"missing", "de", {"missing", "", "", ""}, "not found"},
      // A text-only page is a page: no cover identifier, no error.
      {"no-cover", "de", {"no-cover", "No cover", "", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto [page, err] = svc.GetPage({}, c.uid, c.lang);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(page.UID, c.want.UID);
    EXPECT_EQ(page.Title, c.want.Title);
    EXPECT_EQ(page.CoverImageUID, c.want.CoverImageUID);
    EXPECT_EQ(page.Content, c.want.Content);
  }

  // Rendering keeps no state between calls: the same page from many threads at once.
  const Page want = svc.GetPage({}, "crlf", "de").first;
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      auto [got, e] = svc.GetPage({}, "crlf", "de");
      if (!e && got.Content == want.Content && got.Description == want.Description) ++same;
    });
  }
  for (auto& t : threads) t.join();
  platform::log::SetSink(nullptr);
  EXPECT_EQ(same.load(), 16);
  EXPECT_EQ(want.Description, "intro");
}

TEST_F(PageService, MarkdownModeReadsTheFrontMatter) {
  const auto files = List("front");
  const auto entry = [&](const char* name) {
    return *std::find_if(files.begin(), files.end(), [&](const FileInfo& e) { return e.name == name; });
  };
  for (const int concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    const Service svc(client_, kImages, concurrency, ContentMode::kMarkdown);
    std::vector<std::string> refused;
    platform::log::SetSink([&](std::string_view l) {
      if (l.find(" ERROR invalid front matter ") != std::string_view::npos) refused.emplace_back(l);
    });
    auto [pages, err] = svc.GetPages({}, "de");
    ASSERT_FALSE(err) << err.Text();
    std::map<std::string, PageHeader> byUID;
    for (const auto& p : pages) byUID[p.UID] = p;
    const PageHeader& front = byUID["front"];
    EXPECT_EQ(front.Title, "Am See");
    EXPECT_EQ(front.Description, "Vom See");
    EXPECT_EQ(front.Weight, 2);
    EXPECT_EQ(front.Modified, entry("index.md").modified);
    EXPECT_NE(front.CoverETag, "");
    EXPECT_NE(entry("p.png").etag.find(front.CoverETag.substr(front.CoverETag.find('"'))), std::string::npos);
    // Without a description of its own, a page's is the start of its first paragraph.
    EXPECT_EQ(byUID["broken-front"].Description, "Erster <Absatz>.");
    EXPECT_EQ(byUID["broken-front"].Title, "Kaputt");
    EXPECT_EQ(byUID["crlf"].Description, "intro");

    // A refused block is shown as text, and logged once however often it is read.
    auto [page, perr] = svc.GetPage({}, "broken-front", "de");
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(page.Content, "<pre>---\ndate: [\n---\n</pre><p>Erster &lt;Absatz&gt;.</p>\n");
    svc.GetPage({}, "broken-front", "de");
    platform::log::SetSink(nullptr);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("path=/broken-front/index.md err=\"malformed front matter: line "), std::string::npos)
        << refused[0];
  }
}

std::vector<std::string> Valid() {
  return {"both",   "two-defaults", "two-langs", "two-images", "no-lang", "crlf",
          "hashes", "hash-only",    "caf\xC3\xA9 bar", "front", "broken-front"};
}

TEST_F(PageService, GetPagesSkipsHiddenAndBrokenFolders) {
  Service svc(client_, kImages);
  std::vector<std::string> want;
  const auto valid = Valid();
  for (const auto& e : List("")) {
    if (std::find(valid.begin(), valid.end(), e.name) != valid.end()) want.push_back(e.name);
  }
  ASSERT_EQ(want.size(), valid.size());

  const auto asked = [&](const char* folder) {
    return client_->Requests(Memory::kListing, std::string(folder)) +
           client_->Requests(Memory::kRead, std::string(folder) + "index.md");
  };
  const int hidden = asked("/.hidden/"), drafts = asked("/_drafts/");
  std::vector<std::string> lines;
  platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto [pages, err] = svc.GetPages({}, "en");
  platform::log::SetSink(nullptr);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got;
  for (const auto& p : pages) got.push_back(p.UID);
  EXPECT_EQ(got, want);

  std::map<std::string, std::string> failed;
  for (const auto& l : lines) {
    const auto at = l.find(" ERROR could not open path path=");
    if (at == std::string::npos) continue;
    const auto start = at + std::string(" ERROR could not open path path=").size();
    failed[l.substr(start, l.find(" err=", start) - start)] = l.substr(l.find(" err=") + 5);
  }
  const std::map<std::string, std::string> want_failed = {
      {"no-cover", "\"mal formed input: no cover image in no-cover\"\n"},
      {"no-title", "\"mal formed input: no matches for title\"\n"},
      {"top.md", "\"not found\"\n"},
      {"wrong-names", "\"mal formed input: no content file in wrong-names\"\n"},
  };
  EXPECT_EQ(failed, want_failed);

  // Logged once per folder and fault: the next render of the same folders says nothing more.
  lines.clear();
  platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(svc.GetPages({}, "en").second);
  platform::log::SetSink(nullptr);
  for (const auto& l : lines) EXPECT_EQ(l.find(" ERROR "), std::string::npos) << l;

  // The "." and "_" folders were not even listed.
  EXPECT_EQ(asked("/.hidden/"), hidden);
  EXPECT_EQ(asked("/_drafts/"), drafts);
}

TEST_F(PageService, ManyThreadsAtOnce) {
  auto svc = New(client_, kImages);
  auto [want, err] = svc->GetPages({}, "de");
  ASSERT_FALSE(err);
  ASSERT_EQ(want.size(), Valid().size());
  platform::log::SetSink([](std::string_view) {});
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto [got, e] = svc->GetPages({}, "de");
        bool equal = !e && got.size() == want.size();
        for (std::size_t k = 0; equal && k < got.size(); ++k) {
          equal = got[k].UID == want[k].UID && got[k].Title == want[k].Title &&
                  got[k].CoverImageUID == want[k].CoverImageUID;
        }
        if (equal) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  platform::log::SetSink(nullptr);
  EXPECT_EQ(same.load(), 24 * 3);
}

}  // namespace
}  // namespace page
