#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"

// The run-time settings of both programs, read from the environment once, at start, into one
// value that the constructors are handed.
namespace settings {

// "PAGE_CONTENT": what a content page shows, the fixed placeholder or its content file as its
// owner writes it.
enum class PageContent { kPlaceholder, kMarkdown };

// The content folder on the content server: this collection below the origin, as this user.
inline constexpr std::string_view kContentCollection = "/remote.php/dav/files/test/website";
inline constexpr std::string_view kContentUser = "test";

// Every member is set by Load from the table below, which holds its default and its range.
struct Settings {
  std::int64_t port{};  // PORT
  std::int64_t images_port{};  // IMAGES_PORT
  std::string content_origin;  // CONTENT_ORIGIN
  std::string content_ca_file;  // CONTENT_CA_FILE
  std::string test_pw;  // TEST_PW
  std::string image_service_base_url;  // IMAGE_SERVICE_BASE_URL
  int content_concurrency{};  // CONTENT_CONCURRENCY
  PageContent page_content{};  // PAGE_CONTENT
  std::string preview_key;  // PREVIEW_KEY
  std::int64_t images_max_width{};  // IMAGES_MAX_WIDTH
  std::int64_t images_cache_mb{};  // IMAGES_CACHE_MB
  bool images_prepare{};  // IMAGES_PREPARE
  // SERVER_THREADS: this many event loops, 0 for one per core; nullopt for a thread per connection.
  std::optional<int> server_loops;
  std::int64_t content_max_age{};  // CONTENT_MAX_AGE
  std::string site_url;  // SITE_URL
  std::string ops_addr;  // OPS_ADDR; empty: no ops listener
  std::int64_t shutdown_grace{};  // SHUTDOWN_GRACE
  std::int64_t content_stale_if_error{};  // CONTENT_STALE_IF_ERROR
  std::int64_t content_cache_mb{};  // CONTENT_CACHE_MB
  // EDGE_PURGE: the shared caches' base addresses; empty: none (also without the content cache).
  std::vector<std::string> edge_purge;
  std::int64_t edge_max_age{};  // EDGE_MAX_AGE
  std::int64_t content_file_max_kb{};  // CONTENT_FILE_MAX_KB
};

// The programs that read a setting.
enum Program : unsigned { kSite = 1, kImages = 2, kBoth = kSite | kImages };

// What a setting's value is, each kind with one rule and one Error line for a refused value
// ("invalid setting" with the name, the value, what is accepted and the default). Unset or
// empty always means the default.
enum class Kind {
  kText,           // taken as it is
  kSecret,         // taken as it is, never logged; packaged in secret.env
  kPort,           // ParsePort, never refused: what is not a port means the default
  kWhole,          // a whole number from lo to hi in plain decimal digits
  kWords,          // one of `words`, stored as its place among them
  kSwitch,         // "on" or "off"
  kThreads,        // "cores" (0), a whole number from lo to hi, or "per-connection" (nullopt)
  kOrigin,         // ValidOrigin
  kServiceOrigin,  // ValidOrigin, refused with "invalid image service base url", the value and why
  kListenAddress,  // host:port with a port from 1 to 65535; an empty default is shown as "off"
  kHttpOrigins,    // http:// origins (ValidOrigin), comma-separated; an empty default is shown as "off"
};

using Member = std::variant<std::string Settings::*, std::int64_t Settings::*, int Settings::*, bool Settings::*,
                            PageContent Settings::*, std::optional<int> Settings::*,
                            std::vector<std::string> Settings::*>;

struct Setting {
  const char* name = nullptr;
  unsigned programs = 0;  // Program bits
  Kind kind = Kind::kText;
  std::int64_t lo = 0, hi = 0;     // kWhole, kThreads
  std::string_view fallback = {};  // the default, as an environment file writes it
  std::string_view words = {};     // kWords: the accepted values, separated by spaces
  Member member = {};
  std::string_view help = {};
};

// Every run-time setting of both programs, in the order Load reads them and logs what it refuses.
// Adding a setting is a row of this table and its member above.
std::span<const Setting> Table();

// Whether `value` is accepted by the row's rule (unset and empty are, as the default).
bool Accepts(const Setting& row, std::string_view value);

// The value of one environment variable; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// Reads every setting through `env` (the process environment when omitted). A value that is
// refused gets one Error line naming it, and the setting keeps its default.
Settings Load(const Lookup& env = {});

// The address of the content folder: the content origin and kContentCollection.
std::string ContentURL(const Settings& s);

// Whether `url` is an origin: "http://" or "https://", then a host with an optional ":port",
// and nothing after it (no path, not even "/", no query, no fragment, no user part).
platform::Error ValidOrigin(std::string_view url);

// A port setting: a decimal integer with an optional sign. A parse failure (no digits,
// trailing text, out of range) counts as 0, and 0 means `fallback`.
std::int64_t ParsePort(std::string_view value, std::int64_t fallback);

// A whole-number setting from `lo` to `hi` in plain decimal digits. Unset or empty means
// `fallback`; any other value outside gives one Error line "invalid setting" (the variable, the
// value, the accepted range and the default) and `fallback`.
std::int64_t ParseRange(const char* name, std::string_view value, std::int64_t lo, std::int64_t hi,
                        std::int64_t fallback);

}  // namespace settings
