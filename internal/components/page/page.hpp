#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace page {

// What a content page shows: the fixed placeholder, or its content file rendered from Markdown.
enum class ContentMode { kPlaceholder, kMarkdown };

// One page folder as the home page lists it. The fields after CoverImageUID are filled in the
// Markdown mode only, from the content file's front matter and the folder's listing.
struct PageHeader {
  std::string UID;            // the folder's name, also the page's URL segment
  std::string Title;          // from the folder's content file
  std::string CoverImageUID;  // the image identifier of the folder's cover image
  std::string Date = {};      // "date": YYYY-MM-DD, empty when none
  bool Draft = false;         // "draft": left out of the lists, shown only with a preview token
  std::optional<std::int64_t> Weight = {};  // "weight": the lighter first on the home page
  // "description", else the start of the first paragraph as plain text.
  std::string Description = {};
  std::string Modified = {};   // the content file's last modification as the listing gives it (an HTTP date)
  std::string CoverETag = {};  // the cover entry's entity tag from the listing
  std::string Updated = {};    // "updated": YYYY-MM-DD, when the owner says the page last changed
  // The language of the text: "" for the default content file (index.md), else the code of
  // the language file (index.<code>.md) it was read from.
  std::string Lang = {};
  // The languages the folder has a content file for, in the same form ("" for index.md).
  std::vector<std::string> Languages = {};
};

// One page: the fields of its header, and its body.
struct Page {
  std::string UID;
  std::string Title;
  std::string CoverImageUID;
  std::string Content;           // an HTML fragment
  std::string Description = {};  // as PageHeader's; Markdown pages only
  std::string Date = {};
  bool Draft = false;
  std::optional<std::int64_t> Weight = {};
  std::string Modified = {};
  std::string CoverETag = {};
  std::string Lang = {};  // as PageHeader's
  std::vector<std::string> Languages = {};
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
