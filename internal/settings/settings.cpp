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

// host:port with a port from 1 to 65535: the host a name, an IPv4 address, an IPv6 address in
// brackets, or empty for every interface.
bool ValidListenAddress(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  // A fixed port: the programs' ops listener is found where the setting says.
  const auto port = platform::text::ParsePort(addr.substr(colon + 1));
  if (!port || *port == 0) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return !host.empty() && host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  for (const char c : host) {
    if (!HostByte(c)) return false;
  }
  return true;
}

using std::string_view_literals::operator""sv;

constexpr Setting kTable[] = {
    {"PORT", kSite, Kind::kPort, 0, 0, "8080", {}, &Settings::port, "the site's listening port"},
    {"IMAGES_PORT", kImages, Kind::kPort, 0, 0, "8081", {}, &Settings::images_port,
     "the image service's listening port"},
    {"CONTENT_ORIGIN", kBoth, Kind::kText, 0, 0, SITE_CONTENT_ORIGIN, {}, &Settings::content_origin,
     "the content server's https origin"},
    {"CONTENT_CA_FILE", kBoth, Kind::kText, 0, 0, {}, {}, &Settings::content_ca_file,
     "a PEM file of extra authorities to trust for the content server"},
    {"TEST_PW", kBoth, Kind::kSecret, 0, 0, {}, {}, &Settings::test_pw,
     "the content server password of the user test"},
    {"PREVIEW_KEY", kSite, Kind::kSecret, 0, 0, {}, {}, &Settings::preview_key,
     "the key of the drafts' preview addresses; empty: drafts have none"},
    {"IMAGE_SERVICE_BASE_URL", kSite, Kind::kServiceOrigin, 0, 0, IMAGE_SERVICE_BASE_URL, {},
     &Settings::image_service_base_url, "the image service's origin as visitors reach it"},
    {"CONTENT_CONCURRENCY", kSite, Kind::kWhole, 1, 256, "1", {}, &Settings::content_concurrency,
     "how many page folders the home page reads at the same time"},
    {"SERVER_THREADS", kBoth, Kind::kThreads, 1, 256, "cores", {}, &Settings::server_loops,
     "the event loops, one per core, so many, or a thread per connection"},
    {"PAGE_CONTENT", kSite, Kind::kWords, 0, 0, "placeholder", "placeholder markdown", &Settings::page_content,
     "what a content page shows: the fixed placeholder or its content file"},
    {"IMAGES_MAX_WIDTH", kImages, Kind::kWhole, 16, 8192, "1920", {}, &Settings::images_max_width,
     "the widest image answered, in pixels"},
    {"IMAGES_CACHE_MB", kImages, Kind::kWhole, 0, 1 << 20, "256", {}, &Settings::images_cache_mb,
     "the bound of the cache of converted images, in MiB; 0 keeps none"},
    {"IMAGES_PREPARE", kImages, Kind::kSwitch, 0, 0, "on", {}, &Settings::images_prepare,
     "whether the content folder's pictures are converted ahead of visitors"},
    {"SITE_URL", kSite, Kind::kOrigin, 0, 0, "https://" SITE_DOMAIN, {}, &Settings::site_url,
     "the site's own scheme and host, which its absolute addresses begin with"},
    {"CONTENT_MAX_AGE", kBoth, Kind::kWhole, 0, 86400, "0", {}, &Settings::content_max_age,
     "seconds what was read from the content server is used again without asking; 0 keeps nothing"},
    {"SHUTDOWN_GRACE", kBoth, Kind::kWhole, 0, 3600, "0", {}, &Settings::shutdown_grace,
     "seconds a stop signal leaves the requests in flight; 0 ends at once"},
    {"OPS_ADDR", kBoth, Kind::kListenAddress, 0, 0, {}, {}, &Settings::ops_addr,
     "the ops listener's host:port (/livez, /readyz, /metrics); empty: none"},
    {"CONTENT_STALE_IF_ERROR", kSite, Kind::kWhole, 0, 31536000, "86400", {}, &Settings::content_stale_if_error,
     "seconds past CONTENT_MAX_AGE a kept entry may still be answered"},
    {"CONTENT_CACHE_MB", kSite, Kind::kWhole, 1, 1 << 20, "64", {}, &Settings::content_cache_mb,
     "the bound of the content cache, listings, files and answers together, in MiB"},
};

// A value as the rule of its kind read it; `refused` holds why when the rule refused it.
struct Value {
  std::string text;
  std::int64_t number = 0;
  std::optional<int> loops;
  bool refused = false;
  platform::Error err;
};

std::string WholeRange(const Setting& row) {
  return "a whole number from " + std::to_string(row.lo) + " to " + std::to_string(row.hi);
}

Value Read(const Setting& row, std::string_view text) {
  Value v;
  v.text = text;
  switch (row.kind) {
    case Kind::kText:
    case Kind::kSecret:
      break;
    case Kind::kPort:
      // Refused without a line: 0 and what is not a number both mean the default.
      v.number = ParsePort(text, 0);
      v.refused = v.number == 0;
      break;
    case Kind::kWhole:
      if (const auto n = platform::text::ParseWhole(text, row.lo, row.hi)) {
        v.number = *n;
      } else {
        v.refused = true;
      }
      break;
    case Kind::kWords: {
      v.refused = true;
      std::string_view words = row.words;
      for (std::int64_t i = 0; !words.empty(); ++i) {
        const std::size_t space = words.find(' ');
        if (words.substr(0, space) == text) {
          v.number = i;
          v.refused = false;
          break;
        }
        words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
      }
      break;
    }
    case Kind::kSwitch:
      v.number = text == "on";
      v.refused = text != "on" && text != "off";
      break;
    case Kind::kThreads:
      if (text == "cores") {
        v.loops = 0;
      } else if (text == "per-connection") {
        v.loops = std::nullopt;
      } else if (const auto n = platform::text::ParseWhole(text, row.lo, row.hi)) {
        v.loops = static_cast<int>(*n);
      } else {
        v.refused = true;
      }
      break;
    case Kind::kOrigin:
    case Kind::kServiceOrigin:
      v.err = ValidOrigin(text);
      v.refused = static_cast<bool>(v.err);
      break;
    case Kind::kListenAddress:
      v.refused = !text.empty() && !ValidListenAddress(text);
      break;
  }
  return v;
}

void LogRefusal(const Setting& row, const Value& v) {
  namespace log = platform::log;
  const std::string_view fallback = row.fallback;
  switch (row.kind) {
    case Kind::kWhole:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted", WholeRange(row), "default",
                 fallback);
      break;
    case Kind::kWords:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted", row.words, "default", fallback);
      break;
    case Kind::kSwitch:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted", "on off", "default", fallback);
      break;
    case Kind::kThreads:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted",
                 "cores, " + WholeRange(row) + ", or per-connection", "default", fallback);
      break;
    case Kind::kOrigin:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted",
                 "http:// or https://, a host and an optional port", "err", v.err, "default", fallback);
      break;
    case Kind::kServiceOrigin:
      log::Error("invalid image service base url", "value", v.text, "err", v.err);
      break;
    case Kind::kListenAddress:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted",
                 "host:port with a port from 1 to 65535", "default", fallback.empty() ? "off"sv : fallback);
      break;
    case Kind::kText:
    case Kind::kSecret:
    case Kind::kPort:
      break;  // never refused
  }
}

void Store(std::string& m, const Value& v) { m = v.text; }
void Store(std::int64_t& m, const Value& v) { m = v.number; }
void Store(int& m, const Value& v) { m = static_cast<int>(v.number); }
void Store(bool& m, const Value& v) { m = v.number != 0; }
void Store(PageContent& m, const Value& v) { m = static_cast<PageContent>(v.number); }
void Store(std::optional<int>& m, const Value& v) { m = v.loops; }

}  // namespace

std::span<const Setting> Table() { return kTable; }

bool Accepts(const Setting& row, std::string_view value) { return value.empty() || !Read(row, value).refused; }

Settings Load(const Lookup& lookup) {
  const Lookup& env = lookup ? lookup : Lookup(ProcessEnv);
  Settings s;
  for (const Setting& row : kTable) {
    const std::string text = env(row.name).value_or("");
    Value v = Read(row, text.empty() ? row.fallback : std::string_view(text));
    if (v.refused) {
      LogRefusal(row, v);
      v = Read(row, row.fallback);
    }
    std::visit([&](auto member) { Store(s.*member, v); }, row.member);
  }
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
  const std::string shown = std::to_string(fallback);
  const Setting row{name, 0, Kind::kWhole, lo, hi, shown, {}, {}, {}};
  if (value.empty()) return fallback;
  const Value v = Read(row, value);
  if (!v.refused) return v.number;
  LogRefusal(row, v);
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
    if (!platform::text::ParsePort(rest.substr(colon + 1))) return platform::NewError("invalid port");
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
