#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/server.hpp"
#include "platform/webdav/client.hpp"

// The image service: the cover images of the content folder by their identifiers, and
// generated placeholder images by size.
namespace imageservice {

// The routes: "GET /{w}/{h}" (a placeholder) and "GET /{uid}" (a file of the content folder
// that `fs` reads). Every request is logged.
platform::http::Handler Routes(std::shared_ptr<platform::webdav::Client> fs);

// The server on the port from "IMAGES_PORT", reading the content folder of "CONTENT_ORIGIN"
// with "TEST_PW" and "CONTENT_CA_FILE"; not yet listening.
std::unique_ptr<platform::http::Server> NewServer();

// "IMAGES_PORT" as a port: a decimal integer with an optional sign; unparsable or 0 means 8081.
std::int64_t ParsePort(std::string_view value);

// One side of a placeholder: a whole number from 1 to 4000 in plain decimal digits, no sign,
// no leading zero.
std::optional<int> ParseDimension(std::string_view text);

// A w by h SVG image: a calm diagonal gradient whose hues follow from the size.
std::string PlaceholderSVG(int w, int h);

// A strong entity tag of `bytes`: the quoted hex of the first half of their SHA-256.
std::string ETagOf(std::string_view bytes);

// RFC 9110 13.1.2: whether an If-None-Match field value names `etag` ("*" names every
// current representation); entity tags compare weakly there, so a "W/" prefix is ignored.
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

}  // namespace imageservice
