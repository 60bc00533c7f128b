#include "platform/frontmatter/frontmatter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::frontmatter {
namespace {

TEST(Cut, FindsABlockOnlyBetweenTwoWholeFenceLines) {
  const struct {
    const char* text;
    bool found;
    const char* yaml;
    const char* body;
  } cases[] = {
      {"---\ndate: 2026-12-21\n---\n# T\n", true, "date: 2026-12-21\n", "# T\n"},
      {"---\r\ndate: 2026-12-21\r\n---\r\n# T\r\n", true, "date: 2026-12-21\r\n", "# T\r\n"},
      {"---\n---\n# T\n", true, "", "# T\n"},
      {"---\na: 1\n---", true, "a: 1\n", ""},
      // A fence must be the whole line, and the block must come first and be closed.
      {"# T\n---\na: 1\n---\n", false, "", "# T\n---\na: 1\n---\n"},
      {"---\na: 1\n# T\n", false, "", "---\na: 1\n# T\n"},
      {"--- \na: 1\n---\n", false, "", "--- \na: 1\n---\n"},
      {"---\na: 1\n----\n# T\n", false, "", "---\na: 1\n----\n# T\n"},
      {"----\n", false, "", "----\n"},
      {"---", false, "", "---"},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parts p = Cut(c.text);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.yaml, c.yaml);
    EXPECT_EQ(p.body, c.body);
    // The block and the body are the whole text again.
    EXPECT_EQ(std::string(p.block) + std::string(p.body), c.text);
  }
}

TEST(Parse, ScalarsComeBackAsTheirTextWithQuotingResolved) {
  const struct {
    const char* yaml;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"date: 2026-12-21", "date", "2026-12-21"},
      {"description: \"Reisen: Häfen, \\\"Schiffe\\\"\"", "description", "Reisen: Häfen, \"Schiffe\""},
      {"description: 'It''s # not a comment'", "description", "It's # not a comment"},
      {"description: plain text # a comment", "description", "plain text"},
      {"description: >\n  folded\n  lines\n", "description", "folded lines\n"},
      {"weight: -3", "weight", "-3"},
      {"draft: true\r\nweight: 2\r\n", "weight", "2"},
      {"description:", "description", ""},
      {"tags: [a, b]", "tags", std::nullopt},
      {"author:\n  name: x\n", "author", std::nullopt},
      {"a: &x text\nb: *x\n", "b", "text"},
      {"b: ~\n", "b", ""},
      {"description: \"a\\0b\"", "description", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto [fields, err] = Parse(c.yaml);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(fields.contains(c.key));
    EXPECT_EQ(fields.at(c.key), c.want);
  }
}

TEST(Parse, RefusesWhatIsNoMapping) {
  const struct {
    const char* yaml;
    const char* text;  // part of the error's text
  } cases[] = {
      {"date: [2026", "line 1"},
      {"a: 1\nb: c: d\n", "line 2"},
      {"a: 1\n  b: 2\n", "line 2"},
      {"just text", "not a mapping"},
      {"- a\n- b\n", "not a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto [fields, err] = Parse(c.yaml);
    EXPECT_TRUE(Is(err, ErrMalformed));
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_TRUE(fields.empty());
  }
  auto [none, err] = Parse("");
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
}

// Only the keys asked for are kept; the others are still read, so a broken one still refuses.
TEST(Parse, KeepsTheKeysAskedFor) {
  auto [fields, err] = Parse("date: 2026-12-21\nother: x\ntitle: T\n", {"date", "title"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fields, (Fields{{"date", "2026-12-21"}, {"title", "T"}}));
  auto [none, broken] = Parse("date: 2026-12-21\nother: [x\n", {"date"});
  EXPECT_TRUE(Is(broken, ErrMalformed));
}

// A block past the bound is refused without being parsed; one at the bound is read.
TEST(Parse, BoundsTheBlock) {
  std::string at = "a: 1\nz: ";
  at.append(kMaxBlock - at.size(), 'x');
  auto [fields, err] = Parse(at);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fields.at("z")->size(), kMaxBlock - 8);
  auto [none, past] = Parse(at + "x");
  EXPECT_TRUE(Is(past, ErrMalformed));
  EXPECT_EQ(past.Text(), "malformed front matter: longer than 64 KiB");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace platform::frontmatter
