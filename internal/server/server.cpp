#include "internal/server/server.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace server {

std::int64_t parsePort(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, magnitude);
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  // A parse failure (no digits, trailing text, out of range) means 0, and 0 means 8080.
  if (value.empty() || ec != std::errc() || ptr != end || magnitude > limit || magnitude == 0) return 8080;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::unique_ptr<platform::http::Server> NewServer() {
  const char* env = std::getenv("PORT");
  Server s{parsePort(env ? env : "")};
  platform::http::ServerOptions options;
  options.addr = ":" + std::to_string(s.port);
  options.handler = s.RegisterRoutes();
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(60);
  return std::make_unique<platform::http::Server>(std::move(options));
}

}  // namespace server
