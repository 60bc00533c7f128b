#pragma once

#include <memory>

#include "platform/files/tree.hpp"
#include "platform/http/http.hpp"

namespace platform::files {

// Answers a request from `tree` by its URL path, whatever the method (HEAD without a body):
// a file with its type by extension and byte ranges (RFC 9110 14), a folder as a link listing
// (or its "index.html"), a folder path without "/" and any ".../index.html" with a relative
// 301, a lookup failure with 404, 403 or 500 stripped of cache and validator headers.
http::Handler FileServer(std::shared_ptr<const Tree> tree);

}  // namespace platform::files
