#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace page {

// What a content page shows: the fixed placeholder, or its content file rendered from Markdown.
enum class ContentMode { kPlaceholder, kMarkdown };

// One page folder as the home page lists it.
struct PageHeader {
  std::string UID;            // the folder's name, also the page's URL segment
  std::string Title;          // from the folder's content file
  std::string CoverImageUID;  // the image identifier of the folder's cover image
};

struct Page {
  std::string UID;
  std::string Title;
  std::string CoverImageUID;
  std::string Content;           // an HTML fragment
  std::string Description = {};  // the start of the first paragraph as plain text; Markdown pages only
};

// What the page handlers ask of the page service, in the request's language.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::pair<std::vector<PageHeader>, platform::Error> GetPages(const platform::context::Context& ctx,
                                                                       std::string_view lang) const = 0;
  virtual std::pair<Page, platform::Error> GetPage(const platform::context::Context& ctx, std::string_view uid,
                                                   std::string_view lang) const = 0;
};

}  // namespace page
