#pragma once

#include <string_view>

#include "platform/error/error.hpp"

namespace images {

// Scheme and host of the image service that every image address of the pages starts with,
// without a trailing slash: the value LoadServiceBaseURL accepted, else the built-in one.
std::string_view ServiceBaseURL();

// Reads "IMAGE_SERVICE_BASE_URL" from the environment once, at start-up before any request
// thread runs. Unset or empty keeps the built-in value; a value that ValidServiceBaseURL
// refuses is logged as an Error line and the built-in value is kept.
void LoadServiceBaseURL();

// Whether `url` is an origin: "http://" or "https://", then a host with an optional ":port",
// and nothing after it (no path, not even "/", no query, no fragment, no user part).
platform::Error ValidServiceBaseURL(std::string_view url);

}  // namespace images
