#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/server.hpp"

namespace server {

// Exists only while the server is built: the receiver of the route building steps.
struct Server {
  std::int64_t port = 0;

  // The handler for the whole site: request log, request path, then the outer route table.
  platform::http::Handler RegisterRoutes();
  // Logs each request after the next handler has answered it.
  platform::http::Handler loggingMiddleware(platform::http::Handler next);
};

// The HTTP server for the site on the port from "PORT", with its fixed time limits; not yet
// listening. Builds every route, and so talks to the content server, before it returns.
std::unique_ptr<platform::http::Server> NewServer();

// "PORT" as a port: a decimal integer with an optional sign; unparsable or 0 means 8080.
std::int64_t parsePort(std::string_view value);

}  // namespace server
