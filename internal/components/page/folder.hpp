#pragma once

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
// The header from the content file's text and the chosen cover image (null: none).
std::pair<PageHeader, platform::Error> FromContent(std::string_view uid, std::string_view text,
                                                   const platform::webdav::FileInfo* cover);

}  // namespace page::folder
