#include "platform/markdown/markdown.hpp"

#include <gtest/gtest.h>

namespace {

using platform::markdown::Render;

std::string HTML(std::string_view text, const platform::markdown::ImageAddress& image = {}) {
  auto [doc, err] = Render(text, image);
  EXPECT_FALSE(err) << err.Text();
  return doc.html;
}

TEST(Markdown, AddressesPassTheURLTestAfterTheirEntitiesAreDecoded) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"[a](https://x.example/?a=1&b=2)", "<p><a href=\"https://x.example/?a=1&amp;b=2\">a</a></p>\n"},
      {"[a](javascript:alert(1))", "<p><a href=\"about:invalid#UnsafeURL\">a</a></p>\n"},
      {"[a](JaVaScRiPt:alert(1))", "<p><a href=\"about:invalid#UnsafeURL\">a</a></p>\n"},
      // The entity is decoded before the test, as the browser would decode it.
      {"[a](javascript&#58;alert(1))", "<p><a href=\"about:invalid#UnsafeURL\">a</a></p>\n"},
      {"[a](&#x6A;avascript:alert(1))", "<p><a href=\"about:invalid#UnsafeURL\">a</a></p>\n"},
      {"<javascript:alert(1)>", "<p><a href=\"about:invalid#UnsafeURL\">javascript:alert(1)</a></p>\n"},
      {"[a](data:text/html,x \"t\")", "<p><a href=\"about:invalid#UnsafeURL\" title=\"t\">a</a></p>\n"},
      {"[a](/de/garten#x) [b](garten) [c](mailto:a@b.example)",
       "<p><a href=\"/de/garten#x\">a</a> <a href=\"garten\">b</a> <a href=\"mailto:a@b.example\">c</a></p>\n"},
      {"![a](javascript:alert(1))",
       "<p><img src=\"about:invalid#UnsafeURL\" alt=\"a\" loading=\"lazy\" fetchpriority=\"low\"></p>\n"},
      {"![a \"q\" *b*](https://x.example/p.png \"T\")",
       "<p><img src=\"https://x.example/p.png\" alt=\"a &quot;q&quot; b\" title=\"T\" loading=\"lazy\" "
       "fetchpriority=\"low\"></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTML(c.in), c.want);
  }
}

TEST(Markdown, RawHTMLIsShownAsText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"a <b onclick=\"x\">b</b>", "<p>a &lt;b onclick=&quot;x&quot;&gt;b&lt;/b&gt;</p>\n"},
      {"<div>\n<img src=x onerror=alert(1)>\n</div>", "<p>&lt;div&gt;\n&lt;img src=x onerror=alert(1)&gt;\n&lt;/div&gt;</p>\n"},
      {"<!-- c -->", "<p>&lt;!-- c --&gt;</p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HTML(c.in), c.want);
  }
}

TEST(Markdown, ImagesGoThroughTheAddressFunctionThenTheURLTest) {
  std::vector<std::string> asked;
  const auto image = [&](std::string_view src) {
    asked.emplace_back(src);
    return src.starts_with("bad") ? std::string("javascript:x") : "https://img.example/" + std::string(src);
  };
  EXPECT_EQ(HTML("![x](a%20b.png) ![y](<c d.png>) ![z](Über.png) ![w](bad.png) ![v](e.png?a&b)", image),
            "<p><img src=\"https://img.example/a%20b.png\" alt=\"x\" loading=\"lazy\" fetchpriority=\"low\"> "
            "<img src=\"https://img.example/c%20d.png\" alt=\"y\" loading=\"lazy\" fetchpriority=\"low\"> "
            "<img src=\"https://img.example/%C3%9Cber.png\" alt=\"z\" loading=\"lazy\" fetchpriority=\"low\"> "
            "<img src=\"about:invalid#UnsafeURL\" alt=\"w\" loading=\"lazy\" fetchpriority=\"low\"> "
            "<img src=\"https://img.example/e.png?a&amp;b\" alt=\"v\" loading=\"lazy\" fetchpriority=\"low\"></p>\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"a%20b.png", "c%20d.png", "%C3%9Cber.png", "bad.png", "e.png?a&b"}));
}

TEST(Markdown, HeadingAnchorsAreUniqueWithinTheDocument) {
  EXPECT_EQ(HTML("## Ein Teil\n\n### Ein *Teil*\n\n# ein-teil-1\n\n## Ein Teil\n\n## !!\n\n## [Link](x) & `code`"),
            "<h2 id=\"ein-teil\">Ein Teil</h2>\n"
            "<h3 id=\"ein-teil-1\">Ein <em>Teil</em></h3>\n"
            "<h1 id=\"ein-teil-1-1\">ein-teil-1</h1>\n"
            "<h2 id=\"ein-teil-2\">Ein Teil</h2>\n"
            "<h2 id=\"section\">!!</h2>\n"
            "<h2 id=\"link-code\"><a href=\"x\">Link</a> &amp; <code>code</code></h2>\n");
  const struct {
    const char* text;
    const char* want;
  } slugs[] = {
      {"Hello, World!", "hello-world"}, {"  --a--b--  ", "a-b"}, {"Über uns", "Über-uns"},
      {"", "section"},                  {"R&D 2024", "r-d-2024"}, {"a\tb\nc", "a-b-c"},
  };
  for (const auto& s : slugs) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(platform::markdown::Slug(s.text), s.want);
    EXPECT_EQ(platform::markdown::Slug(platform::markdown::Slug(s.text)), s.want) << "a slug is its own slug";
  }
}

TEST(Markdown, DescriptionIsTheFirstParagraphWithTextCutAtAWord) {
  const std::string word = "Wörter ";  // 7 characters, 8 bytes
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += word;  // 210 characters
  std::string cut;
  for (int i = 0; i < 22; ++i) cut += word;  // 154 characters, then the blank goes
  cut.pop_back();
  cut += "…";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"# Only a heading", ""},
      {"![cover](c.png)\n\nFirst *text*: &amp; more\nline  \nbreak.\n\nSecond.", "First text: & more line break."},
      {"- item\n\n> Quoted <b>", "Quoted <b>"},
      {long_text, cut},
      {std::string(200, 'x'), std::string(159, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [doc, err] = Render(c.in);
    ASSERT_FALSE(err);
    EXPECT_EQ(doc.description, c.want);
  }
}

}  // namespace
