#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/images/service.hpp"
#include "internal/components/images/uid.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/text/text.hpp"

namespace page {
namespace {

// RFC 3986 5.2.4, within the content folder: ".." at the top stays at the top.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != "." && !segment.empty()) {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (const std::string_view segment : kept) out.append(1, '/').append(segment);
  return out.empty() ? "/" : out;
}

}  // namespace

std::string imageAddress(std::string_view src, std::string_view uid, std::string_view imageBaseURL) {
  if (src.empty() || src.front() == '/' || src.front() == '#' || src.front() == '?') return std::string(src);
  // A scheme, as the URL test sees one: a ":" before any "/".
  const std::size_t colon = src.find(':');
  if (colon != std::string_view::npos && colon < src.find('/')) return std::string(src);
  const std::string_view path = src.substr(0, src.find_first_of("?#"));
  const std::optional<std::string> name = platform::text::PercentDecode(path);
  if (!name) return std::string(src);
  // The path of the file as the folder listing names it: "/" uid "/" name.
  auto [id, err] = images::UIDFromPath(removeDotSegments("/" + std::string(uid) + "/" + *name));
  if (err) return std::string(src);
  return std::string(imageBaseURL) + "/" + id;
}

std::pair<platform::markdown::Document, platform::Error> renderContent(std::string_view text, std::string_view uid,
                                                                       std::string_view imageBaseURL) {
  // The title is shown over the cover: the text that the title match took is left out.
  std::string body(text);
  if (const std::string_view line = titleLine(text); line.data() != nullptr) {
    body.erase(static_cast<std::size_t>(line.data() - text.data()), line.size());
  }
  const std::string service = std::string(imageBaseURL) + "/";
  return platform::markdown::Render(
      body, [&](std::string_view src) { return imageAddress(src, uid, imageBaseURL); },
      // Only the folder's own files, shown by the image service, come at several widths.
      [&](std::string_view shown) { return shown.starts_with(service) ? images::SrcSet(shown) : std::string(); });
}

std::pair<Page, platform::Error> Service::markdownPage(PageFolder folder) const {
  Page page{std::move(folder.header.UID), std::move(folder.header.Title), std::move(folder.header.CoverImageUID), ""};
  auto [doc, err] = renderContent(folder.text, page.UID, imageBaseURL);
  page.Content = std::move(doc.html);
  page.Description = std::move(doc.description);
  return {std::move(page), err};
}

}  // namespace page
