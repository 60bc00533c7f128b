#include "internal/settings/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace settings {
namespace {

bool HostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A whole number from 1 to 256, written without sign or blanks.
std::optional<int> ParseConcurrency(std::string_view value) {
  const auto n = platform::text::ParseWhole(value, 1, 256);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// host:port with a port from 1 to 65535: the host a name, an IPv4 address, an IPv6 address in
// brackets, or empty for every interface.
bool ValidListenAddress(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  int n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || port.front() == '0' || ec != std::errc() || ptr != port.data() + port.size() || n < 1 ||
      n > 65535) {
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  for (const char c : host) {
    if (!HostByte(c)) return false;
  }
  return true;
}

// "EDGE_PURGE": comma-separated http:// origins. One that is not, or the setting without the
// content cache (which alone sees content change), turns it off with one Error line.
std::vector<std::string> EdgePurge(std::string_view value, bool content_cache) {
  if (value.empty()) return {};
  std::vector<std::string> bases;
  platform::Error err;
  for (std::string_view rest = value; !err;) {
    const std::size_t comma = rest.find(',');
    const std::string_view base = platform::text::TrimOWS(rest.substr(0, comma));
    if (!base.starts_with("http://")) {
      err = platform::NewError("not an http:// address: \"" + std::string(base) + "\"");
    } else if (platform::Error bad = ValidOrigin(base)) {
      err = platform::Wrap(bad, std::string(base));
    } else {
      bases.emplace_back(base);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!err && !content_cache) err = platform::NewError("needs CONTENT_MAX_AGE, the content cache");
  if (err) {
    platform::log::Error("invalid setting", "name", "EDGE_PURGE", "value", value, "accepted",
                         "http://host:port, comma-separated, with CONTENT_MAX_AGE", "err", err, "default", "off");
    return {};
  }
  return bases;
}

}  // namespace

Settings Load(const Lookup& lookup) {
  const Lookup& env = lookup ? lookup : Lookup(ProcessEnv);
  const auto text = [&](const char* name) { return env(name).value_or(""); };

  Settings s;
  s.port = ParsePort(text("PORT"), 8080);
  s.images_port = ParsePort(text("IMAGES_PORT"), 8081);
  s.content_origin = text("CONTENT_ORIGIN");
  if (s.content_origin.empty()) s.content_origin = SITE_CONTENT_ORIGIN;
  s.content_ca_file = text("CONTENT_CA_FILE");
  s.test_pw = text("TEST_PW");
  s.preview_key = text("PREVIEW_KEY");

  s.image_service_base_url = IMAGE_SERVICE_BASE_URL;
  if (const std::string url = text("IMAGE_SERVICE_BASE_URL"); !url.empty()) {
    if (platform::Error err = ValidOrigin(url)) {
      platform::log::Error("invalid image service base url", "value", url, "err", err);
    } else {
      s.image_service_base_url = url;
    }
  }

  if (const std::string n = text("CONTENT_CONCURRENCY"); !n.empty()) {
    if (const auto parsed = ParseConcurrency(n)) {
      s.content_concurrency = *parsed;
    } else {
      platform::log::Error("invalid setting", "name", "CONTENT_CONCURRENCY", "value", n, "accepted",
                           "a whole number from 1 to 256", "default", s.content_concurrency);
    }
  }
  if (const std::string n = text("SERVER_THREADS"); !n.empty()) {
    if (n == "cores") {
      s.server_loops = 0;
    } else if (n == "per-connection") {
      s.server_loops = std::nullopt;
    } else if (const auto parsed = ParseConcurrency(n)) {
      s.server_loops = *parsed;
    } else {
      platform::log::Error("invalid setting", "name", "SERVER_THREADS", "value", n, "accepted",
                           "cores, a whole number from 1 to 256, or per-connection", "default", "cores");
    }
  }
  if (const std::string mode = text("PAGE_CONTENT"); !mode.empty()) {
    if (mode == "markdown") {
      s.page_content = PageContent::kMarkdown;
    } else if (mode != "placeholder") {
      platform::log::Error("invalid setting", "name", "PAGE_CONTENT", "value", mode, "accepted", "placeholder markdown",
                           "default", "placeholder");
    }
  }
  s.images_max_width = ParseRange("IMAGES_MAX_WIDTH", text("IMAGES_MAX_WIDTH"), 16, 8192, s.images_max_width);
  s.images_cache_mb = ParseRange("IMAGES_CACHE_MB", text("IMAGES_CACHE_MB"), 0, 1 << 20, s.images_cache_mb);
  if (const std::string prepare = text("IMAGES_PREPARE"); prepare == "off") {
    s.images_prepare = false;
  } else if (!prepare.empty() && prepare != "on") {
    platform::log::Error("invalid setting", "name", "IMAGES_PREPARE", "value", prepare, "accepted", "on off",
                         "default", "on");
  }
  s.site_url = "https://" SITE_DOMAIN;
  if (const std::string url = text("SITE_URL"); !url.empty()) {
    if (platform::Error err = ValidOrigin(url)) {
      platform::log::Error("invalid setting", "name", "SITE_URL", "value", url, "accepted",
                           "http:// or https://, a host and an optional port", "err", err, "default", s.site_url);
    } else {
      s.site_url = url;
    }
  }
  s.content_max_age = ParseRange("CONTENT_MAX_AGE", text("CONTENT_MAX_AGE"), 0, 86400, s.content_max_age);
  s.shutdown_grace = ParseRange("SHUTDOWN_GRACE", text("SHUTDOWN_GRACE"), 0, 3600, s.shutdown_grace);
  if (const std::string addr = text("OPS_ADDR"); !addr.empty()) {
    if (ValidListenAddress(addr)) {
      s.ops_addr = addr;
    } else {
      platform::log::Error("invalid setting", "name", "OPS_ADDR", "value", addr, "accepted",
                           "host:port with a port from 1 to 65535", "default", "off");
    }
  }
  s.content_stale_if_error = ParseRange("CONTENT_STALE_IF_ERROR", text("CONTENT_STALE_IF_ERROR"), 0, 31536000,
                                        s.content_stale_if_error);
  s.content_cache_mb = ParseRange("CONTENT_CACHE_MB", text("CONTENT_CACHE_MB"), 1, 1 << 20, s.content_cache_mb);
  s.edge_purge = EdgePurge(text("EDGE_PURGE"), s.content_max_age > 0);
  s.edge_max_age = ParseRange("EDGE_MAX_AGE", text("EDGE_MAX_AGE"), 1, 31536000, s.edge_max_age);
  return s;
}

std::string ContentURL(const Settings& s) { return s.content_origin + std::string(kContentCollection); }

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

std::int64_t ParseRange(const char* name, std::string_view value, std::int64_t lo, std::int64_t hi,
                        std::int64_t fallback) {
  if (value.empty()) return fallback;
  if (const auto n = platform::text::ParseWhole(value, lo, hi)) return *n;
  platform::log::Error("invalid setting", "name", name, "value", value, "accepted",
                       "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi), "default", fallback);
  return fallback;
}

platform::Error ValidOrigin(std::string_view url) {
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
    if (port.size() > 5 || !platform::text::ParseWhole(port, 0, 65535)) {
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

}  // namespace settings
