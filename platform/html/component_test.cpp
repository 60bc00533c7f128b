#include "platform/html/component.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/recorder.hpp"

namespace platform::html {
namespace {

using context::Context;
using testsupport::Recorder;

struct Gone final : context::Cancellation {
  bool Canceled() const override { return true; }
};

TEST(Escape, FiveReplacementsAndNothingElse) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"it's", "it&#39;s"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},
      {"Zürich / €, \t\n=`", "Zürich / €, \t\n=`"},
      {"<&'\">", "&lt;&amp;&#39;&#34;&gt;"},
      {"0123456789abcde<0123456789abcdef&x", "0123456789abcde&lt;0123456789abcdef&amp;x"},
      {"0123456789abcdef0123456789abcdef\"", "0123456789abcdef0123456789abcdef&#34;"},
      {"0123456789abcde<x>", "0123456789abcde&lt;x&gt;"},
      {"0123456789abcdefgh'", "0123456789abcdefgh&#39;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escape(c.in), c.want);
    Recorder rec;
    EXPECT_FALSE(WriteEscaped(rec, c.in));
    EXPECT_EQ(rec.body, c.want);
    Recorder behind;
    RenderBuffer buf;
    buf.Reset(&behind);
    EXPECT_FALSE(WriteEscaped(buf, c.in));
    EXPECT_FALSE(buf.Flush());
    EXPECT_EQ(behind.body, c.want);
  }
}

TEST(Escape, IntoANearlyFullBufferAcrossItsEdge) {
  for (std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{6}, std::size_t{9}}) {
    SCOPED_TRACE(room);
    Recorder behind;
    RenderBuffer buf;
    buf.Reset(&behind);
    const std::string fill(RenderBuffer::kSize - room, 'x');
    EXPECT_FALSE(buf.Put(fill));
    EXPECT_FALSE(WriteEscaped(buf, "ab<cd&ef\""));
    EXPECT_FALSE(buf.Flush());
    EXPECT_EQ(behind.body, fill + "ab&lt;cd&amp;ef&#34;");
  }
}

TEST(Escape, WriteErrorStopsAtOnce) {
  Recorder rec;
  rec.fail_from = 1;
  EXPECT_EQ(WriteEscaped(rec, "a<b<c"), rec.fail);
  EXPECT_EQ(rec.body, "a");
}

TEST(SafeURL, SchemeTest) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/de/travel", "/de/travel"},
      {"", ""},
      {"travel", "travel"},
      {"/a:b", "/a:b"},
      {"a/b:c", "a/b:c"},
      {"http://x.ch/", "http://x.ch/"},
      {"HTTPS://x.ch/", "HTTPS://x.ch/"},
      {"mailto:a@b.ch", "mailto:a@b.ch"},
      {"Tel:+41", "Tel:+41"},
      {"ftp://h", "ftp://h"},
      {"ftps://h", "ftps://h"},
      {"javascript:alert(1)", "about:invalid#UnsafeURL"},
      {"JavaScript:alert(1)", "about:invalid#UnsafeURL"},
      {"data:text/html,x", "about:invalid#UnsafeURL"},
      {":x", "about:invalid#UnsafeURL"},
      {"httpx://h", "about:invalid#UnsafeURL"},
      {"ftp2:x", "about:invalid#UnsafeURL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeURL(c.in), c.want);
  }
}

TEST(Markup, TestsLinksEscapesTextAndStopsAtFirstError) {
  Recorder rec;
  Markup m(rec);
  m(R"(<a href=")", URL("javascript:x"), R"(">)", Esc("<i>"), "</a>");
  m(R"(<a href=")", URL("/a?b=1&c='2'"), R"(">)", "</a>");
  EXPECT_FALSE(m.Err());
  EXPECT_EQ(rec.body,
            R"(<a href="about:invalid#UnsafeURL">&lt;i&gt;</a><a href="/a?b=1&amp;c=&#39;2&#39;"></a>)");

  Recorder failing;
  failing.fail_from = 2;
  Markup f(failing);
  int child_runs = 0;
  Component child = [&](const Context&, Writer&) {
    ++child_runs;
    return Error();
  };
  f("<p>", "x", "y", "</p>").Child(Context(), child)("<p>");
  EXPECT_EQ(f.Err(), failing.fail);
  EXPECT_EQ(failing.body, "<p>x");
  EXPECT_EQ(child_runs, 0);
}

TEST(RenderBuffer, PassesOnFullBuffersAndKeepsTheFirstError) {
  Recorder rec;
  RenderBuffer buf;
  buf.Reset(&rec);
  const std::string big(RenderBuffer::kSize * 2 + 10, 'x');
  EXPECT_FALSE(buf.Write("ab"));
  EXPECT_FALSE(buf.Write(big));
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0].size(), RenderBuffer::kSize);
  EXPECT_EQ(rec.writes[1].size(), RenderBuffer::kSize);
  EXPECT_FALSE(buf.Flush());
  ASSERT_EQ(rec.writes.size(), 3u);
  EXPECT_EQ(rec.writes[2].size(), 12u);
  EXPECT_EQ(rec.body, "ab" + big);
  EXPECT_FALSE(buf.Flush());
  EXPECT_EQ(rec.writes.size(), 3u) << "an empty buffer passes nothing on";
  EXPECT_EQ(rec.flushes, 0) << "a buffer does not push the writer behind it";

  rec.fail_from = 3;
  EXPECT_FALSE(buf.Write(std::string(RenderBuffer::kSize - 1, 'y')));
  EXPECT_EQ(buf.Write("zz"), rec.fail);
  EXPECT_EQ(buf.Write("more"), rec.fail);
  EXPECT_EQ(buf.Flush(), rec.fail);
  rec.fail_from = -1;
  EXPECT_EQ(buf.Write("again"), rec.fail) << "the error sticks";
  EXPECT_EQ(rec.writes.size(), 3u);
}

TEST(Buffered, OutermostFlushesPushesAndReturnsTheBuffer) {
  const struct {
    const char* name;
    bool body_fails;
    int write_fails_from;  // -1: none
    bool push_fails;
    const char* want_output;
    int want_pushes;
    const char* want_err;  // "body", "write", "push" or ""
  } cases[] = {
      {"success", false, -1, false, "hello", 1, ""},
      {"body error still flushes", true, -1, false, "hello", 1, "body"},
      {"final write error", false, 0, false, "", 0, "write"},
      {"body error wins over final write error", true, 0, false, "", 0, "body"},
      {"push error", false, -1, true, "hello", 1, "push"},
      {"body error wins over push error", true, -1, true, "hello", 1, "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.fail_from = c.write_fails_from;
    const Error bodyErr = NewError("body failed");
    const Error pushErr = NewError("push failed");
    if (c.push_fails) rec.flush_err = pushErr;
    Writer* inner = nullptr;
    Error err = Buffered(rec, [&](Writer& b) {
      inner = &b;
      EXPECT_FALSE(b.Write("hello"));
      EXPECT_TRUE(rec.writes.empty()) << "nothing reaches the writer before the end";
      // An inner component given the buffer writes into it: no second buffer, no flush.
      Error innerErr = Buffered(b, [&](Writer& b2) {
        EXPECT_EQ(&b2, &b);
        return Error();
      });
      EXPECT_FALSE(innerErr);
      EXPECT_EQ(rec.flushes, 0);
      return c.body_fails ? bodyErr : Error();
    });
    EXPECT_EQ(rec.body, c.want_output);
    EXPECT_EQ(rec.flushes, c.want_pushes);
    const std::string want = c.want_err;
    const Error wantErr = want == "body" ? bodyErr : want == "write" ? rec.fail : want == "push" ? pushErr : Error();
    EXPECT_EQ(err, wantErr);

    // The buffer went back: the next render gets the same one, clean.
    Recorder next;
    Writer* again = nullptr;
    EXPECT_FALSE(Buffered(next, [&](Writer& b) {
      again = &b;
      return b.Write("x");
    }));
    EXPECT_EQ(again, inner);
    EXPECT_EQ(next.body, "x");
  }
}

TEST(ChildrenSlot, AddedOnceSharedByDerivedContextsEmptiedOnTake) {
  EXPECT_FALSE(TakeChildren(Context())) << "no slot reads as no child";

  Context base;
  Context withSlot = WithChildren(base, RawRef("one"));
  Context derived = withSlot.WithValue(std::string("k"), 1);
  Component first = TakeChildren(derived);
  ASSERT_TRUE(first);
  EXPECT_FALSE(TakeChildren(withSlot)) << "taking through a derived context empties the one slot";

  // A context that already carries the slot is returned as it is: no second slot.
  Context same = WithChildren(derived, RawRef("two"));
  EXPECT_EQ(same.String(), derived.String());
  Component second = TakeChildren(withSlot);
  ASSERT_TRUE(second);
  Recorder rec;
  EXPECT_FALSE(first.Render(Context(), rec));
  EXPECT_FALSE(second.Render(Context(), rec));
  EXPECT_EQ(rec.body, "onetwo");

  EXPECT_FALSE(TakeChildren(base)) << "the context the slot was added to is unchanged";
}

TEST(Component, EmptyRawAndCapturedStateSurviveCopyAndMove) {
  Recorder rec;
  EXPECT_FALSE(Component().Render(Context(), rec));
  EXPECT_TRUE(rec.writes.empty());

  EXPECT_FALSE(Raw("<p class=\"x\">&amp; ' </p>").Render(Context(), rec));
  EXPECT_EQ(rec.body, "<p class=\"x\">&amp; ' </p>");

  // Small and large captures, with a counter that tells when the captured state is destroyed.
  auto alive = std::make_shared<int>(0);
  struct Large {
    std::weak_ptr<int> probe;
    std::string text;
    char padding[Component::kInline] = {};
    Error operator()(const Context&, Writer& w) const { return w.Write(text); }
  };
  {
    Component small = [alive, text = std::string(40, 's')](const Context&, Writer& w) {
      return w.Write(text);
    };
    Component large = Large{alive, std::string(40, 'l')};
    EXPECT_EQ(alive.use_count(), 2);
    Component smallCopy = small;
    Component largeCopy = large;
    EXPECT_EQ(alive.use_count(), 3) << "the large capture holds a weak reference only";
    Component smallMoved = std::move(small);
    Component largeMoved = std::move(large);
    EXPECT_FALSE(small);  // NOLINT: moved-from is empty by contract
    EXPECT_FALSE(large);  // NOLINT
    smallCopy = largeCopy;
    largeCopy = Component();
    Recorder out;
    for (const Component* c : {&smallMoved, &largeMoved, &smallCopy}) EXPECT_FALSE(c->Render(Context(), out));
    EXPECT_EQ(out.body, std::string(40, 's') + std::string(40, 'l') + std::string(40, 'l'));
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1) << "every captured copy was destroyed";
}

TEST(Component, CancellationIsTheComponentsOwnTest) {
  // The raw component makes no cancellation test: it writes even into a canceled render.
  Recorder rec;
  Context canceled = Context().WithCancellation(std::make_shared<Gone>());
  EXPECT_FALSE(RawRef("x").Render(canceled, rec));
  EXPECT_EQ(rec.body, "x");
}

}  // namespace
}  // namespace platform::html
