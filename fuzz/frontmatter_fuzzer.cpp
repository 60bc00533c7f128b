// A content file's front matter as a page reads it: the block is cut only at whole fence lines
// and the text stays whole; the YAML reader fails with a value, never a crash or an escaping
// exception; a block it refuses leaves no field set but a draft flag; every file gives a title,
// and the normalized text is fit for a document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/components/page/folder.hpp"
#include "platform/frontmatter/frontmatter.hpp"
#include "platform/text/text.hpp"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parts = platform::frontmatter::Cut(text);
  Check(std::string(parts.block) + std::string(parts.body) == text, "block and body make the text");
  Check(parts.found == !parts.block.empty(), "a block only when found");
  if (parts.found) Check(parts.block.starts_with("---"), "the block opens with its fence");

  static const platform::webdav::FileInfo content{"index.md", "/p/index.md", "text/markdown", "", "\"c\""};
  static const platform::webdav::FileInfo cover{"c.png", "/p/c.png", "image/png", "", "\"v\""};
  std::string normalized(text);
  page::folder::Normalize(normalized);
  std::string again = normalized;
  Check(!platform::text::ReplaceInvalidText(again), "normalized text holds nothing a document refuses");
  auto [parsed, err] = page::folder::FromContent("p", normalized, content, &cover, page::ContentMode::kMarkdown);
  Check(parsed.body <= normalized.size(), "the body starts inside the text");
  if (parsed.frontMatter) {
    const page::PageHeader& h = parsed.header;
    Check(h.Date.empty() && !h.Weight && h.Description.empty() && h.Updated.empty(), "a refused block sets nothing");
  }
  if (!err) Check(!parsed.header.Title.empty(), "every file gives a title");
  if (!err && !parsed.header.Date.empty()) Check(parsed.header.Date.size() == 10, "a date is YYYY-MM-DD");
  return 0;
}
