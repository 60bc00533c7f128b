#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace images {

// The image identifier of a path on the content server: the path's bytes as one raw deflate
// stream, in unpadded base64url. Stable for one path within one build.
std::pair<std::string, platform::Error> UIDFromPath(std::string_view path);

}  // namespace images
