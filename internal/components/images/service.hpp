#pragma once

#include <string_view>

#include "platform/error/error.hpp"

namespace images {

// Whether `url` is an origin: "http://" or "https://", then a host with an optional ":port",
// and nothing after it (no path, not even "/", no query, no fragment, no user part).
platform::Error ValidServiceBaseURL(std::string_view url);

}  // namespace images
