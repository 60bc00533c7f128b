#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/components/images/uid.hpp"
#include "internal/components/page/folder.hpp"
#include "internal/components/page/resource.hpp"

namespace page {
namespace {

using platform::webdav::FileInfo;

const FileInfo kContent{"index.md", "/p/index.md", "text/markdown", "Mon, 21 Dec 2026 10:00:00 GMT", "\"c1\""};
const FileInfo kCover{"cover.png", "/p/cover.png", "image/png", "Sun, 20 Dec 2026 09:00:00 GMT", "\"v7\""};

TEST(FrontMatter, EachKeyAndItsRefusals) {
  const struct {
    const char* name;
    const char* text;
    // The header's fields from the front matter; UID, cover, Modified and CoverETag are the
    // folder's in every row.
    struct {
      const char* title;
      const char* date = "";
      bool draft = false;
      std::optional<std::int64_t> weight = {};
      const char* description = "";
    } want;
    const char* body;    // the text after the front matter
    const char* refused;  // part of the front matter's error; nullptr for none
  } cases[] = {
      {"every key", "---\ndate: 2026-12-21\ndraft: true\nweight: 3\ndescription: Am See\n---\n# Titel\nText\n",
       {"Titel", "2026-12-21", true, 3, "Am See"}, "# Titel\nText\n",
       nullptr},
      {"quoting", "---\ndate: '2026-01-02'\ndraft: \"false\"\nweight: \"-2\"\ndescription: \"Häfen: \\\"Schiffe\\\" & Boote\"\n---\n# T\n",
       {"T", "2026-01-02", false, -2, "Häfen: \"Schiffe\" & Boote"}, "# T\n", nullptr},
      {"unknown keys and a comment", "---\n# Not the title\ntags: [a, b]\nauthor: {name: x}\nweight: 0\n---\n# T\n",
       {"T", "", false, 0, ""}, "# T\n", nullptr},
      {"CR LF", "---\r\ndate: 2026-12-21\r\ndraft: False\r\n---\r\n# Windows\r\nText\r\n",
       {"Windows", "2026-12-21", false, std::nullopt, ""}, "# Windows\r\nText\r\n", nullptr},
      {"no front matter", "# T\n---\ndate: 2026-12-21\n---\n", {"T", "", false, std::nullopt, ""}, "# T\n---\ndate: 2026-12-21\n---\n",
       nullptr},
      {"empty block", "---\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", nullptr},
      {"malformed YAML", "---\ndate: [2026\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "end of sequence"},
      {"no mapping", "---\njust words\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "not a mapping"},
      {"no such day", "---\ndate: 2026-02-30\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "date:"},
      {"a date not written YYYY-MM-DD", "---\ndate: 21.12.2026\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "date:"},
      // A draft flag that cannot be read keeps the page a draft: a typo must never publish.
      {"draft neither true nor false", "---\ndraft: maybe\n---\n# T\n", {"T", "", true, std::nullopt, ""}, "# T\n", "draft:"},
      {"weight not whole", "---\nweight: 1.5\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "weight:"},
      {"a known key with a list", "---\ndescription: [a]\n---\n# T\n", {"T", "", false, std::nullopt, ""}, "# T\n", "description:"},
      // One refused key refuses the block: nothing of it counts but a draft flag, which stays.
      {"refused with a draft", "---\ndraft: true\nweight: x\n---\n# T\n", {"T", "", true, std::nullopt, ""}, "# T\n", "weight:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parsed, err] = folder::FromContent("p", c.text, kContent, &kCover, ContentMode::kMarkdown);
    ASSERT_FALSE(err) << err.Text();
    const PageHeader& h = parsed.header;
    EXPECT_EQ(h.Title, c.want.title);
    EXPECT_EQ(h.Date, c.want.date);
    EXPECT_EQ(h.Draft, c.want.draft);
    EXPECT_EQ(h.Weight, c.want.weight);
    EXPECT_EQ(h.Description, c.want.description);
    EXPECT_EQ(std::string(c.text).substr(parsed.body), c.body);
    EXPECT_EQ(h.UID, "p");
    EXPECT_EQ(h.CoverImageUID, images::UIDFromPath("/p/cover.png").first);
    EXPECT_EQ(h.Modified, kContent.modified);
    EXPECT_EQ(h.CoverETag, kCover.etag);
    if (c.refused) {
      EXPECT_NE(parsed.frontMatter.Text().find(c.refused), std::string::npos) << parsed.frontMatter.Text();
    } else {
      EXPECT_FALSE(parsed.frontMatter) << parsed.frontMatter.Text();
    }
  }
}

TEST(FrontMatter, TheTitleComesAfterTheBlock) {
  // A YAML comment looks like a title line; without a title after the block the folder's name
  // is the title.
  auto [parsed, err] = folder::FromContent("p", "---\n# Looks like a title\n---\nno title\n", kContent, &kCover,
                                           ContentMode::kMarkdown);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(parsed.header.Title, "p");
  EXPECT_TRUE(parsed.untitled);
  // Without the mode the whole text is read for the title, as it always was, and nothing else.
  auto [plain, perr] = folder::FromContent("p", "---\n# Looks like a title\ndraft: true\n---\n", kContent, &kCover,
                                           ContentMode::kPlaceholder);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(plain.header.Title, "Looks like a title");
  EXPECT_FALSE(plain.header.Draft);
  EXPECT_EQ(plain.header.Modified, "");
  EXPECT_EQ(plain.header.CoverETag, "");
  EXPECT_EQ(plain.body, 0u);
}

}  // namespace
}  // namespace page
