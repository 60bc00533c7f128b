#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/webdav/fileinfo.hpp"

namespace platform::webdav {

// Reads a 207 multistatus body (RFC 4918 13) as it arrives, piece by piece. Elements count by
// their "DAV:" namespace, whatever prefix the server binds it to. The first response must be
// the listed folder itself; every later response with a successful propstat gives one entry.
// A body that breaks off or stops being well-formed ends the listing with the entries read so
// far. Entity declarations stop the parser, so no document can expand into a huge one.
class MultistatusParser {
 public:
  // `folder` is the listed folder's path with leading and trailing "/"; entry paths start
  // with it.
  explicit MultistatusParser(std::string folder);
  ~MultistatusParser();
  MultistatusParser(const MultistatusParser&) = delete;
  MultistatusParser& operator=(const MultistatusParser&) = delete;

  void Feed(const char* data, std::size_t size);
  // The end of the body.
  void Finish();

  // True once the first response turned out not to be a collection.
  bool NotACollection() const;
  std::vector<FileInfo>& Entries();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::webdav
