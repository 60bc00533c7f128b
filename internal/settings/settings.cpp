#include "internal/settings/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace settings {
namespace {

constexpr std::string_view kCollectionPath = "/remote.php/dav/files/test/website";
constexpr std::string_view kUser = "test";

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ContentOrigin() {
  std::string v = Env("CONTENT_ORIGIN");
  return v.empty() ? std::string(SITE_CONTENT_ORIGIN) : v;
}

std::shared_ptr<platform::webdav::Client> NewContentClient() {
  platform::webdav::ClientOptions options;
  options.ca_file = Env("CONTENT_CA_FILE");
  return platform::webdav::Client::New(ContentOrigin() + std::string(kCollectionPath), std::string(kUser),
                                       Env("TEST_PW"), options);
}

std::int64_t ParsePort(std::string_view value, std::int64_t fallback) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, magnitude);
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (value.empty() || ec != std::errc() || ptr != end || magnitude > limit || magnitude == 0) return fallback;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace settings
