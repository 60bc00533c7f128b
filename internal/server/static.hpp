#pragma once

#include <chrono>

#include "platform/http/http.hpp"
#include "platform/router/router.hpp"

namespace server {

// Registers one exact route per file of the embedded tree, all served by one file server
// behind a one-day cache header. Stops the process when the tree cannot be walked or a route
// is refused.
void registerStatic(platform::router::Mux& mux);

// Ends the process at start-up, the error on standard error: for a broken static tree or a
// route table that refuses a route, which no request could ever be served around.
[[noreturn]] void stop(const platform::Error& err);

// Sets "Cache-Control: public, max-age=N" (N the age in whole seconds) before calling next.
platform::http::Middleware cacheMiddleware(std::chrono::seconds max_age);

}  // namespace server
