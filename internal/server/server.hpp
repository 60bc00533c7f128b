#pragma once

#include <memory>

#include "internal/settings/settings.hpp"
#include "platform/http/http.hpp"
#include "platform/http/server.hpp"

namespace server {

// Exists only while the server is built: the receiver of the route building steps.
struct Server {
  const settings::Settings& config;

  // The handler for the whole site: request log, request path, then the outer route table.
  platform::http::Handler RegisterRoutes();
  // Logs each request after the next handler has answered it.
  platform::http::Handler loggingMiddleware(platform::http::Handler next);
};

// The HTTP server for the site on the port of `s`, with the server's default time limits; not
// yet listening. Builds every route, and so talks to the content server, before it returns.
std::unique_ptr<platform::http::Server> NewServer(const settings::Settings& s);

}  // namespace server
