#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/components/page/page.hpp"
#include "platform/error/error.hpp"
#include "platform/webdav/fileinfo.hpp"

// The steps of reading one page folder, shared by the reader that takes the folders one after
// another and the one that takes many at once.
namespace page::folder {

// A failed folder listing as the service reports it: a 404 is ErrNotFound.
platform::Error ListingFailure(platform::Error err);
// A chosen entry in the log's text form; "<nil>" for none.
std::string EntryText(const platform::webdav::FileInfo* e);
// A folder without a content file.
platform::Error NoContentFile(std::string_view uid);
// What a content file gives its page.
struct Parsed {
  PageHeader header;
  std::size_t body = 0;          // where the text after the front matter begins
  platform::Error frontMatter;   // why the front matter was refused: it is then shown as text
  bool untitled = false;         // neither a title line nor "title": the folder's name is the title
};

// A content file's text made fit for the Markdown mode: a byte-order mark dropped (so that the
// front matter is found after it), CR-only line ends made line feeds, and what no HTML or XML
// document may hold (control characters, invalid UTF-8) replaced by U+FFFD.
void Normalize(std::string& text);

// The header from the content file's text, the content file's entry and the chosen cover image
// (null: none). In the Markdown mode the text may begin with front matter, and the title is the
// first title line after it, else the front matter's "title", else the folder's name; a page
// needs no cover there. The placeholder mode reads the title alone, from the whole text.
std::pair<Parsed, platform::Error> FromContent(std::string_view uid, std::string_view text,
                                               const platform::webdav::FileInfo& content,
                                               const platform::webdav::FileInfo* cover, ContentMode mode);

// The description of a listed page whose front matter gives none: the start of the first
// paragraph of `body`.
void Describe(PageHeader& header, std::string_view body);

}  // namespace page::folder
