#include "web/pages/index.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations, to show that a tile costs none.
#include "internal/components/images/service.hpp"
#include "internal/components/translate/context.hpp"
#include "internal/components/translate/resource.hpp"
#include "platform/log/log.hpp"
#include "tests/support/recorder.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free; once inlined, GCC takes them for the library's own
// operator new and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pages {
namespace {

namespace html = platform::html;
using platform::Error;
using platform::context::Context;
using testsupport::Recorder;

struct Discard final : html::Writer {
  Error Write(std::string_view) override { return Error(); }
};

// Canceled from its `after`-th question on.
struct CanceledAfter final : platform::context::Cancellation {
  explicit CanceledAfter(int n) : after(n) {}
  bool Canceled() const override { return ++asked > after; }
  int after;
  mutable int asked = 0;
};

const std::string base = IMAGE_SERVICE_BASE_URL;

std::string tile(const std::string& src, const std::string& href, const std::string& title) {
  return R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")" + src +
         R"(" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover">)"
         R"(<div class="row-start-1 col-start-1">)"
         R"(<a class="flex items-center justify-center h-full " href=")" + href + R"(" preload="mouseover">)"
         R"(<h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)" + title +
         "</h2></a></div></div>";
}

std::vector<page::PageHeader> manyPages(int n) {
  std::vector<page::PageHeader> pages;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(1000 + i);
    pages.push_back({"page-" + id, "Title number " + id, "eNpLzs8rSc0rAQALOQKQ" + id});
  }
  return pages;
}

TEST(Home, Tiles) {
  const struct {
    const char* name;
    std::vector<page::PageHeader> pages;
    std::string want;
  } cases[] = {
      {"no pages, no bytes", {}, ""},
      {"two tiles back to back, in list order",
       {{"travel", "Travel", "eNoryc8vSgUABjQCHg"}, {"about", "About me", "eNpLTEopBQAEXAGw"}},
       tile(base + "/eNoryc8vSgUABjQCHg", "/travel", "Travel") + tile(base + "/eNpLTEopBQAEXAGw", "/about", "About me")},
      {"title escaped", {{"t", "Fish & <Chips> \"to go\"", "x"}},
       tile(base + "/x", "/t", "Fish &amp; &lt;Chips&gt; &#34;to go&#34;")},
      {"a colon after the leading slash passes the URL test", {{"javascript:alert(1)", "j", "x"}},
       tile(base + "/x", "/javascript:alert(1)", "j")},
      {"a language code as folder name", {{"de", "Deutsch", "x"}}, tile(base + "/x", "/de", "Deutsch")},
      {"uid and image id escaped", {{"a&b", "t", "i<d>"}}, tile(base + "/i&lt;d&gt;", "/a&amp;b", "t")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // Child content handed to Home is dropped, and the slot is left empty.
    Context ctx = html::WithChildren(Context(), html::Raw("<p>dropped</p>"));
    EXPECT_FALSE(Home(base, c.pages).Render(ctx, rec));
    EXPECT_EQ(rec.body, c.want);
    EXPECT_FALSE(html::TakeChildren(ctx));
  }
}

TEST(Home, MarkdownTilesLinkInThePageLanguageWithEmptyAlt) {
  const auto translations = translate::New();
  std::vector<std::string> logged;
  platform::log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  std::vector<page::PageHeader> pages = {{"reisen", "Travel", "x"}, {"de", "Deutsch", "y"}};
  pages[1].CoverETag = "\"5e1\"";  // a cover whose version is known
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const Context ctx = Context()
                            .WithValue(translate::kServiceKey, static_cast<const translate::Service*>(translations.get()))
                            .WithValue(translate::kLanguageKey, std::string(lang));
    Recorder rec;
    EXPECT_FALSE(Home(base, pages, components::kOwned).Render(ctx, rec));
    // A folder named like a language is a page under the prefix too (/en/de), and reading the
    // language once logs nothing per tile. The tiles' images come at the fixed widths, for the
    // full viewport width.
    const auto markdownTile = [&](const std::string& src, const std::string& href, const std::string& title) {
      std::string t = tile(src, href, title);
      t.replace(t.find(R"(" fetchpriority="high")"), 1,
                "\" srcset=\"" + platform::html::Escape(images::SrcSet(src)) + R"(" sizes="100vw" alt="")");
      // The preload extension's attribute in the form HTML allows.
      t.replace(t.find(R"( preload="mouseover")"), 1, " data-");
      return t;
    };
    // The site's name is the document's one h1, the tiles' titles its h2s.
    const std::string want = "<h1 class=\"sr-only\">" SITE_DOMAIN "</h1>" +
                             markdownTile(base + "/x", "/" + std::string(lang) + "/reisen", "Travel") +
                             markdownTile(base + "/y?v=" + images::ImageVersion("\"5e1\""), "/" + std::string(lang) + "/de", "Deutsch");
    EXPECT_EQ(rec.body, want);
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
  platform::log::SetSink(nullptr);
}

TEST(Home, StreamsFullBuffersWhileRendering) {
  const auto pages = manyPages(300);
  std::string want;
  for (const auto& p : pages) want += tile(base + "/" + p.CoverImageUID, "/" + p.UID, p.Title);

  Recorder rec;
  EXPECT_FALSE(Home(base, pages).Render(Context(), rec));
  EXPECT_EQ(rec.body, want);
  ASSERT_GT(rec.writes.size(), 10u);
  for (std::size_t i = 0; i + 1 < rec.writes.size(); ++i) {
    EXPECT_EQ(rec.writes[i].size(), html::RenderBuffer::kSize) << "write " << i;
  }
  EXPECT_EQ(rec.flushes_before_write.back(), 0) << "all output passed on before the push";
  EXPECT_EQ(rec.flushes, 1);
}

TEST(Home, FailingWriterStopsTheRender) {
  const auto pages = manyPages(300);
  Recorder full;
  ASSERT_FALSE(Home(base, pages).Render(Context(), full));

  Recorder rec;
  rec.fail_from = 2;
  EXPECT_EQ(Home(base, pages).Render(Context(), rec), rec.fail);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.body, full.body.substr(0, 2 * html::RenderBuffer::kSize)) << "what went before arrived";
  EXPECT_EQ(rec.flushes, 0) << "no push after a failed write";
}

TEST(Home, CanceledBeforeOrDuringTheRender) {
  const std::vector<page::PageHeader> pages = {{"a", "A", "1"}, {"b", "B", "2"}, {"c", "C", "3"}};
  const struct {
    const char* name;
    int answersBeforeCancel;  // Home asks once, then each tile once
    std::string want;
    int wantFlushes;
  } cases[] = {
      {"gone before the start", 0, "", 0},
      {"gone after the first tile", 2, tile(base + "/1", "/a", "A"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Context ctx = Context().WithCancellation(std::make_shared<CanceledAfter>(c.answersBeforeCancel));
    EXPECT_EQ(Home(base, pages).Render(ctx, rec), platform::context::ErrCanceled);
    EXPECT_EQ(rec.body, c.want) << "the tiles before the failure still reach the writer";
    EXPECT_EQ(rec.flushes, c.wantFlushes);
  }
}

TEST(Home, NoAllocationPerTile) {
  auto countRender = [](const html::Component& home) {
    Discard out;
    const long before = allocations.load();
    EXPECT_FALSE(home.Render(Context(), out));
    return allocations.load() - before;
  };
  const html::Component one = Home(base, manyPages(1));
  const html::Component hundred = Home(base, manyPages(100));
  countRender(one);  // the pool makes its buffer once
  EXPECT_EQ(countRender(hundred), countRender(one));
}

}  // namespace
}  // namespace pages
