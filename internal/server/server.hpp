#pragma once

#include <memory>

#include "internal/server/routes.hpp"
#include "internal/settings/settings.hpp"
#include "platform/files/tree.hpp"
#include "platform/http/http.hpp"
#include "platform/http/run.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/http/server.hpp"
#include "platform/webdav/client.hpp"

namespace server {

// Exists only while the server is built: the receiver of the route building steps.
struct Server {
  const settings::Settings& config;
  // Once the routes are built, what the ops listener reads: the content server's client for its
  // and cache's figures, and the embedded files to tell a static answer.
  ContentReaders content = {};
  std::shared_ptr<const platform::files::Tree> files = nullptr;

  // The handler for the whole site: request log, request path, then the outer route table.
  platform::http::Handler RegisterRoutes();
  // Logs each request after the next handler has answered it.
  platform::http::Handler loggingMiddleware(platform::http::Handler next);
};

// The HTTP server for the site on the port of `s`, with the server's default time limits, and
// with OPS_ADDR the ops listener, whose meter then counts every answer; not yet listening.
// Builds every route, and so talks to the content server, before it returns.
platform::http::Listeners NewServer(const settings::Settings& s);

// The content cache's families of the ops listener's metrics.
void WriteCacheMetrics(const platform::cache::Counters& stats, platform::metrics::Text& out);

// The route class of an answered site request, an index into kRouteClasses; `files` is the
// embedded tree.
inline constexpr const char* kRouteClasses[] = {"static", "home", "page", "redirect", "other", "kept"};
std::size_t RouteClass(const platform::files::Tree& files, const platform::http::Request& r, int status);

}  // namespace server
