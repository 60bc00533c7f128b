#include "internal/components/images/service.hpp"

#include <cstdlib>
#include <string>

#include "platform/log/log.hpp"

namespace images {
namespace {

// Written once by LoadServiceBaseURL before the request threads start; only read afterwards.
std::string& Current() {
  static std::string url = IMAGE_SERVICE_BASE_URL;
  return url;
}

bool HostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string_view ServiceBaseURL() { return Current(); }

platform::Error ValidServiceBaseURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return platform::NewError("must begin with http:// or https://");
  }
  std::string_view host = rest;
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return platform::NewError("invalid port");
    }
  }
  if (host.empty()) return platform::NewError("no host");
  for (const char c : host) {
    if (c == '/') return platform::NewError("no path allowed, not even a trailing slash");
    if (!HostByte(c)) return platform::NewError("invalid character in host");
  }
  if (host.front() == '.' || host.front() == '-') return platform::NewError("invalid host");
  return platform::Error();
}

void LoadServiceBaseURL() {
  const char* v = std::getenv("IMAGE_SERVICE_BASE_URL");
  if (v == nullptr || *v == '\0') return;
  if (platform::Error err = ValidServiceBaseURL(v)) {
    platform::log::Error("invalid image service base url", "value", std::string_view(v), "err", err);
    return;
  }
  Current() = v;
}

}  // namespace images
