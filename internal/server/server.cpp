#include "internal/server/server.hpp"

#include <string>

namespace server {

std::unique_ptr<platform::http::Server> NewServer(const settings::Settings& s) {
  Server srv{s};
  platform::http::ServerOptions options;
  options.addr = ":" + std::to_string(s.port);
  options.handler = srv.RegisterRoutes();
  if (s.server_loops) {
    options.core = platform::http::ServerCore::kEventLoop;
    options.threads = *s.server_loops;
  }
  return std::make_unique<platform::http::Server>(std::move(options));
}

}  // namespace server
