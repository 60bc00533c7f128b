#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/webdav/store.hpp"

namespace platform::webdav {

struct File {
  std::string content;
  std::string content_type;  // the answer's Content-Type as the server sent it; may be empty
};

struct Conditional {
  bool not_modified = false;  // 304: the file still has the tag asked about; `file` is empty
  File file;
  std::string etag;  // the file's entity tag as the server sent it; may be empty
};

// A Store that also reads a file only when it changed: what the caches that keep a file's tag
// beside what they made of it need. The client, or an in-memory origin in unit tests.
class Origin : public Store {
 public:
  // RFC 9110 13.1.2: a read with "If-None-Match: etag" (none when `etag` is empty), so that an
  // unchanged file costs an answer without its body.
  virtual std::pair<Conditional, Error> ReadIfNoneMatch(std::string_view path, std::string_view etag) = 0;
};

}  // namespace platform::webdav
