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
    {.name = "PORT", .programs = kSite, .kind = Kind::kPort, .fallback = "8080", .member = &Settings::port,
     .help = "the site's listening port"},
    {.name = "IMAGES_PORT", .programs = kImages, .kind = Kind::kPort, .fallback = "8081",
     .member = &Settings::images_port, .help = "the image service's listening port"},
    {.name = "CONTENT_ORIGIN", .programs = kBoth, .kind = Kind::kText, .fallback = SITE_CONTENT_ORIGIN,
     .member = &Settings::content_origin, .help = "the content server's https origin"},
    {.name = "CONTENT_CA_FILE", .programs = kBoth, .kind = Kind::kText, .member = &Settings::content_ca_file,
     .help = "a PEM file of extra authorities to trust for the content server"},
    {.name = "TEST_PW", .programs = kBoth, .kind = Kind::kSecret, .member = &Settings::test_pw,
     .help = "the content server password of the user test"},
    {.name = "PREVIEW_KEY", .programs = kSite, .kind = Kind::kSecret, .member = &Settings::preview_key,
     .help = "the key of the drafts' preview addresses; empty: drafts have none"},
    {.name = "IMAGE_SERVICE_BASE_URL", .programs = kSite, .kind = Kind::kServiceOrigin,
     .fallback = IMAGE_SERVICE_BASE_URL, .member = &Settings::image_service_base_url,
     .help = "the image service's origin as visitors reach it"},
    {.name = "CONTENT_CONCURRENCY", .programs = kSite, .kind = Kind::kWhole, .lo = 1, .hi = 256, .fallback = "1",
     .member = &Settings::content_concurrency, .help = "how many page folders the home page reads at the same time"},
    {.name = "SERVER_THREADS", .programs = kBoth, .kind = Kind::kThreads, .lo = 1, .hi = 256, .fallback = "cores",
     .member = &Settings::server_loops, .help = "the event loops, one per core, so many, or a thread per connection"},
    {.name = "PAGE_CONTENT", .programs = kSite, .kind = Kind::kWords, .fallback = "placeholder",
     .words = "placeholder markdown", .member = &Settings::page_content,
     .help = "what a content page shows: the fixed placeholder or its content file"},
    {.name = "IMAGES_MAX_WIDTH", .programs = kImages, .kind = Kind::kWhole, .lo = 16, .hi = 8192, .fallback = "1920",
     .member = &Settings::images_max_width, .help = "the widest image answered, in pixels"},
    {.name = "IMAGES_CACHE_MB", .programs = kImages, .kind = Kind::kWhole, .lo = 0, .hi = 1 << 20, .fallback = "256",
     .member = &Settings::images_cache_mb, .help = "the bound of the cache of converted images, in MiB; 0 keeps none"},
    {.name = "IMAGES_PREPARE", .programs = kImages, .kind = Kind::kSwitch, .fallback = "on",
     .member = &Settings::images_prepare,
     .help = "whether the content folder's pictures are converted ahead of visitors"},
    {.name = "SITE_URL", .programs = kSite, .kind = Kind::kOrigin, .fallback = "https://" SITE_DOMAIN,
     .member = &Settings::site_url, .help = "the site's own scheme and host, which its absolute addresses begin with"},
    {.name = "CONTENT_MAX_AGE", .programs = kBoth, .kind = Kind::kWhole, .lo = 0, .hi = 86400, .fallback = "0",
     .member = &Settings::content_max_age,
     .help = "seconds what was read from the content server is used again without asking; 0 keeps nothing"},
    {.name = "SHUTDOWN_GRACE", .programs = kBoth, .kind = Kind::kWhole, .lo = 0, .hi = 3600, .fallback = "0",
     .member = &Settings::shutdown_grace,
     .help = "seconds a stop signal leaves the requests in flight; 0 ends at once"},
    {.name = "OPS_ADDR", .programs = kBoth, .kind = Kind::kListenAddress, .member = &Settings::ops_addr,
     .help = "the ops listener's host:port (/livez, /readyz, /metrics); empty: none"},
    {.name = "CONTENT_STALE_IF_ERROR", .programs = kSite, .kind = Kind::kWhole, .lo = 0, .hi = 31536000,
     .fallback = "86400", .member = &Settings::content_stale_if_error,
     .help = "seconds past CONTENT_MAX_AGE a kept entry may still be answered"},
    {.name = "CONTENT_CACHE_MB", .programs = kSite, .kind = Kind::kWhole, .lo = 1, .hi = 1 << 20, .fallback = "64",
     .member = &Settings::content_cache_mb,
     .help = "the bound of the content cache, listings, files and answers together, in MiB"},
    {.name = "CONTENT_FILE_MAX_KB", .programs = kSite, .kind = Kind::kWhole, .lo = 1, .hi = 65536,
     .fallback = "1024", .member = &Settings::content_file_max_kb,
     .help = "the largest content file a page reads in the markdown mode, in KiB"},
    {.name = "EDGE_PURGE", .programs = kSite, .kind = Kind::kHttpOrigins, .member = &Settings::edge_purge,
     .help = "the shared caches told of every content change with PURGE; needs CONTENT_MAX_AGE"},
    {.name = "EDGE_MAX_AGE", .programs = kSite, .kind = Kind::kWhole, .lo = 1, .hi = 31536000, .fallback = "86400",
     .member = &Settings::edge_max_age, .help = "with EDGE_PURGE, seconds a shared cache may keep a page answer"},
};

// A value as the rule of its kind read it; `refused` holds why when the rule refused it.
struct Value {
  std::string text;
  std::int64_t number = 0;
  std::optional<int> loops;
  std::vector<std::string> list;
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
    case Kind::kHttpOrigins:
      for (std::string_view rest = text; !rest.empty() && !v.err;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = platform::text::TrimOWS(rest.substr(0, comma));
        if (!item.starts_with("http://")) {
          v.err = platform::NewError("not an http:// address: \"" + std::string(item) + "\"");
        } else if (platform::Error bad = ValidOrigin(item)) {
          v.err = platform::Wrap(bad, std::string(item));
        } else {
          v.list.emplace_back(item);
        }
        // A trailing comma leaves an empty item, which is refused.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (comma != std::string_view::npos && rest.empty()) v.err = platform::NewError("an empty address");
      }
      v.refused = static_cast<bool>(v.err);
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
    case Kind::kHttpOrigins:
      log::Error("invalid setting", "name", row.name, "value", v.text, "accepted",
                 "http://host:port, comma-separated", "err", v.err, "default", fallback.empty() ? "off"sv : fallback);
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
void Store(std::vector<std::string>& m, const Value& v) { m = v.list; }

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
  // Only the content cache sees content change: without it, nothing would ever be purged.
  if (!s.edge_purge.empty() && s.content_max_age == 0) {
    platform::log::Error("invalid setting", "name", "EDGE_PURGE", "value", env("EDGE_PURGE").value_or(""),
                         "accepted", "http://host:port, comma-separated, with CONTENT_MAX_AGE", "err",
                         "needs CONTENT_MAX_AGE, the content cache", "default", "off");
    s.edge_purge.clear();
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
  const Setting row{.name = name, .programs = 0, .kind = Kind::kWhole, .lo = lo, .hi = hi, .fallback = shown};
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
