#pragma once

#include <string>

namespace platform::webdav {

// One entry of a folder listing.
struct FileInfo {
  std::string name;          // the last segment of the entry's address, decoded
  std::string path;          // the listed folder's path and the name; "/" appended for a folder
  std::string content_type;  // as the server sent it
  std::string modified;      // the last-modified date as the server sent it
  std::string etag;          // as the server sent it, quotes included
  bool dir = false;
  long long size = 0;

  // "Dir : 'path' - 'name'" for a folder,
  // "File: 'path' SIZE: n MODIFIED: m ETAG: e CTYPE: t" for a file.
  std::string String() const;
};

}  // namespace platform::webdav
