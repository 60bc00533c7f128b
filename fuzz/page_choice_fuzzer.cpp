// The content file and cover choice over any folder listing, and the title match over any
// content file text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/components/page/resource.hpp"

namespace {

std::vector<std::string_view> Parts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Byte 0: the language; then lines "name<TAB>type" up to a NUL; after it, the content text.
  const std::string lang = !in.empty() && (data[0] & 1) ? "en" : "de";
  if (!in.empty()) in.remove_prefix(1);
  const auto nul = in.find('\0');
  std::string_view listing = in.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  std::vector<platform::webdav::FileInfo> entries;
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    const auto tab = line.find('\t');
    platform::webdav::FileInfo e;
    e.name = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) e.content_type = std::string(line.substr(tab + 1));
    e.path = "/page/" + e.name;
    entries.push_back(std::move(e));
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }

  const page::FolderFiles chosen = page::chooseFiles(entries, lang);
  bool any_lang_file = false;
  for (const auto& e : entries) {
    const auto p = Parts(e.name);
    any_lang_file = any_lang_file || (p.size() == 3 && p[1] == lang && p[2] == "md");
  }
  if (chosen.content) {
    const auto p = Parts(chosen.content->name);
    Check((p.size() == 2 && p[1] == "md") || (p.size() == 3 && p[1] == lang && p[2] == "md"), "a content file", chosen.content->name);
    if (any_lang_file) Check(p.size() == 3, "the language file wins over the default", chosen.content->name);
  }
  if (chosen.cover) {
    Check(chosen.cover->content_type.starts_with("image/"), "the cover is an image", chosen.cover->content_type);
    for (const auto* e = chosen.cover + 1; e < entries.data() + entries.size(); ++e) {
      Check(!e->content_type.starts_with("image/"), "the last image is the cover", e->content_type);
    }
  }

  std::string title;
  if (page::matchTitle(text, title)) {
    Check(!title.empty() && title.find('\n') == std::string::npos, "a title is one non-empty line", title);
    Check(text.find(title) != std::string_view::npos, "the title comes from the text", title);
  }
  return 0;
}
