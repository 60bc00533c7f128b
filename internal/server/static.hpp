#pragma once

#include <chrono>

#include "platform/http/http.hpp"
#include "platform/router/router.hpp"

namespace server {

// Registers one exact route per file of the embedded tree, all served by one file server
// behind a one-day cache header. Stops the process when the tree cannot be walked or a route
// is refused.
void registerStatic(platform::router::Mux& mux);

// Sets "Cache-Control: public, max-age=N" (N the age in whole seconds) before calling next.
platform::http::Middleware cacheMiddleware(std::chrono::seconds max_age);

}  // namespace server
