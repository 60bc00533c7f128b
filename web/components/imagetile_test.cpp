#include "web/components/imagetile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/recorder.hpp"

namespace components {
namespace {

namespace html = platform::html;
using platform::Error;
using platform::context::Context;
using testsupport::Recorder;

struct Gone final : platform::context::Cancellation {
  bool Canceled() const override { return true; }
};

std::string tile(const std::string& escapedSrc, const std::string& child) {
  return R"(<div class="grid grid-cols-1 grid-rows-1"><img src=")" + escapedSrc +
         R"(" fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover">)"
         R"(<div class="row-start-1 col-start-1">)" + child + "</div></div>";
}

TEST(ImageTile, Markup) {
  const struct {
    const char* name;
    std::string src;
    const char* child;  // null: empty slot
    std::string want;
  } cases[] = {
      {"child over the image", "https://img.example/1000/500", "<p>over</p>",
       tile("https://img.example/1000/500", "<p>over</p>")},
      {"no child", "https://img.example/x", nullptr, tile("https://img.example/x", "")},
      {"src escaped, no URL test", "javascript:a?b=1&c=\"<'>\"", nullptr,
       tile("javascript:a?b=1&amp;c=&#34;&lt;&#39;&gt;&#34;", "")},
      // A page without a picture: a plain ground of the same size, nothing to load.
      {"no picture", "", "<p>over</p>",
       R"(<div class="grid grid-cols-1 grid-rows-1"><div class="row-start-1 col-start-1 w-full h-96 bg-neutral-800"></div>)"
       R"(<div class="row-start-1 col-start-1"><p>over</p></div></div>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool owning : {true, false}) {
      Recorder rec;
      Context ctx = c.child ? html::WithChildren(Context(), html::Raw(c.child)) : Context();
      html::Component t = owning ? ImageTile(c.src) : ImageTileRef(c.src);
      EXPECT_FALSE(t.Render(ctx, rec));
      EXPECT_EQ(rec.body, c.want);
      EXPECT_EQ(rec.flushes, 1) << "the outermost component pushes its output";
      EXPECT_FALSE(html::TakeChildren(ctx)) << "the tile empties the slot";
    }
  }
}

TEST(ImageTile, ChildReachesNoDeeperTile) {
  // The child is itself a tile; the slot is empty by the time that inner tile looks at it.
  Recorder rec;
  Context ctx = html::WithChildren(Context(), ImageTile("in"));
  EXPECT_FALSE(ImageTile("out").Render(ctx, rec));
  EXPECT_EQ(rec.body, tile("out", tile("in", "")));
}

TEST(ImageTile, InsideARenderBufferWritesIntoIt) {
  Recorder rec;
  Error err = html::Buffered(rec, [](html::Writer& buf) { return ImageTile("a").Render(Context(), buf); });
  EXPECT_FALSE(err);
  EXPECT_EQ(rec.body, tile("a", ""));
  EXPECT_EQ(rec.writes.size(), 1u) << "one pass through the one buffer";
  EXPECT_EQ(rec.flushes, 1) << "only the outer owner of the buffer pushes";
}

TEST(ImageTile, CanceledContextWritesNothing) {
  Recorder rec;
  Context ctx = html::WithChildren(Context().WithCancellation(std::make_shared<Gone>()), html::Raw("x"));
  EXPECT_EQ(ImageTile("a").Render(ctx, rec), platform::context::ErrCanceled);
  EXPECT_EQ(rec.writes.size(), 0u);
  EXPECT_EQ(rec.flushes, 0) << "returned before taking a buffer";
}

}  // namespace
}  // namespace components
