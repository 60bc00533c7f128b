#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/webdav/client.hpp"

namespace page {

// The two failures of this unit that callers tell apart; every error that stems from one of
// them wraps it.
extern const platform::Error ErrNotFound;        // "not found"
extern const platform::Error ErrMalFormedInput;  // "mal formed input"

// The files of one page folder that make its header; null where there is none.
struct FolderFiles {
  const platform::webdav::FileInfo* content = nullptr;  // "index.md", or "index.<lang>.md" before it
  const platform::webdav::FileInfo* cover = nullptr;    // the last entry of an "image/" type
};

// Chooses the content file for `lang` and the cover image from a folder's entries; the
// pointers point into `entries`.
FolderFiles chooseFiles(const std::vector<platform::webdav::FileInfo>& entries, std::string_view lang);

// The text of the first title line of a content file: "(?m)^#\s+(.+)$", matched byte by byte,
// only the line feed ending a line; false when there is none.
bool matchTitle(std::string_view text, std::string& title);

// Turns the page folders of the content folder into page records. Keeps nothing between
// calls; safe for any number of request threads at once.
class Service final : public Source {
 public:
  // `imageBaseURL`: the image service's scheme and host, which the placeholder's images name.
  // `concurrency`: how many page folders GetPages reads at the same time; 1 reads them one
  // after another.
  Service(std::shared_ptr<platform::webdav::Client> fs, std::string_view imageBaseURL, int concurrency = 1);

  // One header per readable page folder, in listing order. Folders whose names begin with "."
  // or "_" are never offered; a folder that fails is logged and left out.
  std::pair<std::vector<PageHeader>, platform::Error> GetPages(const platform::context::Context& ctx,
                                                               std::string_view lang) const override;
  // The placeholder page for `uid`, beside the error of reading its folder.
  std::pair<Page, platform::Error> GetPage(const platform::context::Context& ctx, std::string_view uid,
                                           std::string_view lang) const override;

  // Reads one page folder: its title from the content file for `lang` and its cover image.
  std::pair<PageHeader, platform::Error> getPageHeaders(const platform::context::Context& ctx, std::string_view uid,
                                                        std::string_view lang) const;

 private:
  // GetPages with up to `concurrency` folders in flight at once, from this one thread.
  std::pair<std::vector<PageHeader>, platform::Error> getPagesAtOnce(std::string_view lang) const;

  std::shared_ptr<platform::webdav::Client> fs;
  std::string placeholder;  // the fixed content of every page
  int concurrency;
};

// Lists the content folder once and logs it; never fails.
std::shared_ptr<Service> New(std::shared_ptr<platform::webdav::Client> fs, std::string_view imageBaseURL,
                             int concurrency = 1);

}  // namespace page
