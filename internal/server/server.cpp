#include "internal/server/server.hpp"

#include <string>

#include "internal/settings/settings.hpp"

namespace server {

std::int64_t parsePort(std::string_view value) { return settings::ParsePort(value, 8080); }

std::unique_ptr<platform::http::Server> NewServer() {
  Server s{parsePort(settings::Env("PORT"))};
  platform::http::ServerOptions options;
  options.addr = ":" + std::to_string(s.port);
  options.handler = s.RegisterRoutes();
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(60);
  return std::make_unique<platform::http::Server>(std::move(options));
}

}  // namespace server
