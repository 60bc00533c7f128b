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

// The body without the title line: the title is shown over the cover.
std::string withoutTitle(std::string_view text) {
  std::string body(text);
  if (const std::string_view line = titleLine(text); line.data() != nullptr) {
    body.erase(static_cast<std::size_t>(line.data() - text.data()), line.size());
  }
  return body;
}

}  // namespace

std::string imageAddress(std::string_view src, std::string_view uid, std::string_view imageBaseURL,
                         const Versions& pictures) {
  if (src.empty() || src.front() == '/' || src.front() == '#' || src.front() == '?') return std::string(src);
  // A scheme, as the URL test sees one: a ":" before any "/".
  const std::size_t colon = src.find(':');
  if (colon != std::string_view::npos && colon < src.find('/')) return std::string(src);
  const std::string_view path = src.substr(0, src.find_first_of("?#"));
  const std::optional<std::string> name = platform::text::PercentDecode(path);
  if (!name) return std::string(src);
  // The path of the file as the folder listing names it: "/" uid "/" name.
  const std::string file = removeDotSegments("/" + std::string(uid) + "/" + *name);
  auto [id, err] = images::UIDFromPath(file);
  if (err) return std::string(src);
  const auto known = pictures.find(file);
  return images::Address(imageBaseURL, id, known == pictures.end() ? std::string_view() : known->second);
}

std::pair<platform::markdown::Document, platform::Error> renderContent(std::string_view body, std::string_view uid,
                                                                       std::string_view imageBaseURL,
                                                                       const Versions& pictures) {
  const std::string service = std::string(imageBaseURL) + "/";
  return platform::markdown::Render(
      withoutTitle(body), [&](std::string_view src) { return imageAddress(src, uid, imageBaseURL, pictures); },
      // Only the folder's own files, shown by the image service, come at several widths.
      [&](std::string_view shown) { return shown.starts_with(service) ? images::SrcSet(shown) : std::string(); });
}

std::string describe(std::string_view body) { return platform::markdown::Render(withoutTitle(body)).first.description; }

std::pair<Page, platform::Error> Service::markdownPage(PageFolder folder) const {
  PageHeader& h = folder.header;
  Page page{std::move(h.UID), std::move(h.Title), std::move(h.CoverImageUID), "", std::move(h.Description),
            std::move(h.Date), h.Draft, h.Weight, std::move(h.Modified), std::move(h.CoverETag),
            std::move(h.Lang), std::move(h.Languages)};
  const std::string_view text = folder.text;
  auto [doc, err] = renderContent(text.substr(folder.body), page.UID, imageBaseURL, folder.pictures);
  // A refused front matter shows as it is written, so that its owner sees what to mend.
  if (folder.blockShown) {
    page.Content.append("<pre>");
    platform::text::AppendEscapedHTML(page.Content, text.substr(0, folder.body));
    page.Content.append("</pre>");
  }
  page.Content.append(doc.html);
  if (page.Description.empty()) page.Description = std::move(doc.description);
  return {std::move(page), err};
}

}  // namespace page
