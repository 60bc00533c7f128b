// Content files as owners get them wrong: each still gives a sound page header, and a draft
// stays a draft whatever else is wrong with its front matter.
#include <gtest/gtest.h>

#include <string>

#include "internal/components/page/folder.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/text/text.hpp"

namespace page {
namespace {

using platform::webdav::FileInfo;

const FileInfo kContent{"index.md", "/p/index.md", "text/markdown", "Mon, 21 Dec 2026 10:00:00 GMT", "\"c1\""};
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(BadContent, EveryFileGivesASoundHeader) {
  const struct {
    const char* name;
    std::string text;
    std::string title;
    bool untitled = false;
    bool draft = false;
    const char* date = "";
    const char* refused = nullptr;  // part of the front matter's error; nullptr for none
    std::string description = "";
    const char* updated = "";
  } cases[] = {
      {"byte-order mark before the block", "\xEF\xBB\xBF---\ndate: 2026-01-02\n---\n# T\n", "T", false, false, "2026-01-02"},
      {"CR-only line ends", "---\rdate: 2026-01-02\r---\r# T\rText\r", "T", false, false, "2026-01-02"},
      {"the block's title", "---\ntitle: Vom Block\n---\nText\n", "Vom Block"},
      {"a title line wins", "---\ntitle: Vom Block\n---\n# Zeile\n", "Zeile"},
      {"no title anywhere", "Nur Text\n", "p", true},
      {"an empty block alone", "---\n---\n", "p", true},
      {"an empty file", "", "p", true},
      {"a title line of blanks", "Text\n# \r\n", "p", true},
      {"UTF-16 little-endian", std::string("\xFF\xFE#\0 \0T\0\xFC\0\n\0", 12), "T\xC3\xBC"},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0#\0 \0T\0\n", 10), "T"},
      {"UTF-16 cut off", std::string("\xFF\xFE#\0 \0T\0\n", 9), "T" + R},
      {"draft quoted yes", "---\ndraft: \"yes\"\n---\n# T\n", "T", false, true, "", "draft:"},
      {"draft 1", "---\ndraft: 1\n---\n# T\n", "T", false, true, "", "draft:"},
      {"draft in a list", "---\ndraft: [true]\n---\n# T\n", "T", false, true, "", "draft:"},
      {"draft beside broken YAML", "---\ndraft: true  # soon\ndate: [2026\n---\n# T\n", "T", false, true, "", "line"},
      {"not a draft beside broken YAML", "---\ndraft: false\ndate: [2026\n---\n# T\n", "T", false, false, "", "line"},
      {"a year before 1000", "---\ndate: 0999-01-02\n---\n# T\n", "T", false, false, "", "date:"},
      {"updated", "---\ndate: 2026-01-02\nupdated: 2026-02-03\n---\n# T\n", "T", false, false, "2026-01-02", nullptr, "",
       "2026-02-03"},
      {"updated no day", "---\nupdated: 2026-02-30\n---\n# T\n", "T", false, false, "", "updated:"},
      {"a NUL from a quoted value", "---\ndescription: \"a\\0b\"\n---\n# T\n", "T", false, false, "", nullptr, "a" + R + "b"},
      {"control characters and invalid UTF-8 in the title", "# T\x01\xC3\n", "T" + R + R},
      {"a block past 64 KiB", "---\nx: " + std::string(64 << 10, 'y') + "\n---\n# T\n", "T", false, false, "",
       "longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    folder::Normalize(text);
    auto [parsed, err] = folder::FromContent("p", text, kContent, nullptr, ContentMode::kMarkdown);
    ASSERT_FALSE(err) << err.Text();
    const PageHeader& h = parsed.header;
    EXPECT_EQ(h.UID, "p");
    EXPECT_EQ(h.Title, c.title);
    EXPECT_EQ(parsed.untitled, c.untitled);
    EXPECT_EQ(h.Draft, c.draft);
    EXPECT_EQ(h.Date, c.date);
    EXPECT_EQ(h.Updated, c.updated);
    EXPECT_EQ(h.Description, c.description);
    if (c.refused) {
      EXPECT_NE(parsed.frontMatter.Text().find(c.refused), std::string::npos) << parsed.frontMatter.Text();
    } else {
      EXPECT_FALSE(parsed.frontMatter) << parsed.frontMatter.Text();
    }
    std::string again = text;
    EXPECT_FALSE(platform::text::ReplaceInvalidText(again)) << "the text is fit for a document";
  }
}

}  // namespace
}  // namespace page
