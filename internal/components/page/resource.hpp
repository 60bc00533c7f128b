#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/markdown/markdown.hpp"
#include "platform/webdav/store.hpp"

namespace page {

namespace folder {
struct Parsed;
}  // namespace folder

// The two failures of this unit that callers tell apart; every error that stems from one of
// them wraps it.
extern const platform::Error ErrNotFound;        // "not found"
extern const platform::Error ErrMalFormedInput;  // "mal formed input"

// The files of one page folder that make its header; null where there is none.
struct FolderFiles {
  const platform::webdav::FileInfo* content = nullptr;  // "index.md", or "index.<lang>.md" before it
  const platform::webdav::FileInfo* cover = nullptr;    // the last entry of an "image/" type
  std::vector<std::string> languages;  // of every content file: "" for index.md, else its code
};

// Chooses the content file for `lang` and the cover image from a folder's entries; the
// pointers point into `entries`.
FolderFiles chooseFiles(const std::vector<platform::webdav::FileInfo>& entries, std::string_view lang);

// The text of the first title line of a content file: "(?m)^#\s+(.+)$", matched byte by byte,
// only the line feed ending a line; false when there is none.
bool matchTitle(std::string_view text, std::string& title);
// The whole text that the title match takes ("# Title", or "#" up to the title's line end when
// the blanks run over line ends), a view into `text`; a null view when there is none.
std::string_view titleLine(std::string_view text);

// Entity tags of pictures by their path in the content folder ("/reisen/hafen.png").
using Versions = std::map<std::string, std::string, std::less<>>;

// A page folder as read: its header and the text of its content file.
struct PageFolder {
  PageHeader header;
  std::string text;
  std::size_t body = 0;     // where the text after the front matter begins
  bool blockShown = false;  // the front matter before it was refused and is shown as text
  Versions pictures = {};   // the entity tags of the folder's own pictures, from its listing
};

// The page body of a content file of the folder `uid`: `body` (the text after its front
// matter) without its titleLine, rendered from Markdown. An image with a relative address is a
// file of the folder, shown by the image service at `imageBaseURL`, at a versioned address when
// `pictures` knows its entity tag.
std::pair<platform::markdown::Document, platform::Error> renderContent(std::string_view body, std::string_view uid,
                                                                       std::string_view imageBaseURL,
                                                                       const Versions& pictures = {});

// The start of the first paragraph of `body` without its titleLine, as renderContent's
// description.
std::string describe(std::string_view body);

// The address an image of the folder `uid` is shown from. A relative address ("a.png",
// "./a.png", "sub/a.png", "../other/a.png", percent-encoded) names a file of the content
// folder: `imageBaseURL`, "/" and the image identifier of its path; its query and fragment are
// dropped and ".." never leaves the content folder; it names the file's version ("?v=") when
// `pictures` holds its entity tag. Every other address stays as written.
std::string imageAddress(std::string_view src, std::string_view uid, std::string_view imageBaseURL,
                         const Versions& pictures = {});

// The home page's order: by weight (the lighter first, pages without one last), then by date
// (the newest first, undated pages last), then as listed.
void homeOrder(std::vector<PageHeader>& pages);

// Turns the page folders of the content folder into page records. Keeps nothing between
// calls; safe for any number of request threads at once.
class Service final : public Source {
 public:
  // `fs`: the content folder, read through the client or a store that keeps what it read.
  // `imageBaseURL`: the image service's scheme and host, which the pages' images name.
  // `concurrency`: how many page folders GetPages reads at the same time; 1 reads them one
  // after another. `mode`: what GetPage gives.
  // `maxContent`: the largest content file the Markdown mode reads, in bytes.
  Service(std::shared_ptr<platform::webdav::Store> fs, std::string_view imageBaseURL, int concurrency = 1,
          ContentMode mode = ContentMode::kPlaceholder, std::size_t maxContent = kMaxContent);
  static constexpr std::size_t kMaxContent = std::size_t{1024} << 10;

  // One header per readable page folder, in listing order, or in the Markdown mode in
  // homeOrder. Folders whose names begin with "." or "_" are never offered; a folder that
  // fails is logged and left out. Drafts are among them, marked.
  std::pair<std::vector<PageHeader>, platform::Error> GetPages(const platform::context::Context& ctx,
                                                               std::string_view lang) const override;
  // The page `uid`, beside the error of reading its folder: the placeholder page, or in the
  // Markdown mode the page as its content file has it.
  std::pair<Page, platform::Error> GetPage(const platform::context::Context& ctx, std::string_view uid,
                                           std::string_view lang) const override;

  // Reads one page folder: its title from the content file for `lang` and its cover image.
  std::pair<PageHeader, platform::Error> getPageHeaders(const platform::context::Context& ctx, std::string_view uid,
                                                        std::string_view lang) const;

 private:
  // GetPages one folder after another, in listing order.
  std::pair<std::vector<PageHeader>, platform::Error> getPagesInTurn(const platform::context::Context& ctx,
                                                                     std::string_view lang) const;
  // GetPages with up to `concurrency` folders in flight at once, from this one thread.
  std::pair<std::vector<PageHeader>, platform::Error> getPagesAtOnce(const platform::context::Context& ctx,
                                                                     std::string_view lang) const;
  // getPageHeaders, keeping the content file's text.
  std::pair<PageFolder, platform::Error> readFolder(std::string_view uid, std::string_view lang) const;
  // The page of a folder read in the Markdown mode.
  std::pair<Page, platform::Error> markdownPage(PageFolder folder) const;
  // FromContent for a folder of the home page, what is wrong with its content file logged once.
  std::pair<PageHeader, platform::Error> listed(std::string_view uid, std::string text,
                                                const platform::webdav::FileInfo& content,
                                                const platform::webdav::FileInfo* cover) const;
  // Whether the Markdown mode leaves the content file unread (or, read, drops its text) for
  // being larger than maxContent; logged once.
  bool tooLarge(const platform::webdav::FileInfo& content, std::size_t size) const;
  // FromContent, with what is wrong with the content file logged once.
  std::pair<folder::Parsed, platform::Error> parse(std::string_view uid, std::string_view text,
                                                   const platform::webdav::FileInfo& content,
                                                   const platform::webdav::FileInfo* cover) const;
  // Whether `message` about the content file `path` is due: once per file and text (or other
  // `key`), rather than on every request that reads it.
  bool once(std::string_view message, std::string_view path, std::string_view key) const;
  // One Error line for a page folder that cannot be shown, once per folder, its tag in the
  // content folder's listing and the fault, rather than on every render of the home page, the
  // sitemap and the feeds.
  void noteFolderFault(std::string_view uid, std::string_view tag, const platform::Error& err) const;

  std::shared_ptr<platform::webdav::Store> fs;
  std::string imageBaseURL;
  ContentMode mode;
  std::string placeholder;  // the fixed content of every page
  int concurrency;
  std::size_t maxContent;
  mutable std::mutex notedMu;
  mutable std::unordered_set<std::size_t> noted;  // the faults logged, by kind, file and text
};

// Lists the content folder once and logs it; never fails.
std::shared_ptr<Service> New(std::shared_ptr<platform::webdav::Store> fs, std::string_view imageBaseURL,
                             int concurrency = 1, ContentMode mode = ContentMode::kPlaceholder,
                             std::size_t maxContent = Service::kMaxContent);

}  // namespace page
