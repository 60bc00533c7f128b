#pragma once

#include "internal/settings/settings.hpp"
#include "platform/http/http.hpp"

namespace server {

// The handler for every request that no static file route takes: the content server client,
// the page routes and the file server behind the language wrapper and a 45-second cache header.
platform::http::Handler registerOther(const settings::Settings& s);

}  // namespace server
