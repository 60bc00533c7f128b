#pragma once

#include <string_view>

namespace pages {

// Scheme and host of the placeholder-image service that every image address of the pages
// starts with, without a trailing slash.
std::string_view imageServiceBaseURL();

}  // namespace pages
