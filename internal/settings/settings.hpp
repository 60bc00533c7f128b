#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

struct Settings {
  std::int64_t port = 8080;         // "PORT": the site's listening port
  std::int64_t images_port = 8081;  // "IMAGES_PORT": the image service's listening port
  std::string content_origin;       // "CONTENT_ORIGIN", else the built-in origin
  std::string content_ca_file;      // "CONTENT_CA_FILE": extra authorities for the content server
  std::string test_pw;              // "TEST_PW": the content server password of the user "test"
  std::string image_service_base_url;  // "IMAGE_SERVICE_BASE_URL" when valid, else the built-in one
  // "CONTENT_CONCURRENCY": how many page folders the home page reads at the same time, 1 to
  // 256; 1 (unset or empty) reads them one after another.
  int content_concurrency = 1;
  PageContent page_content = PageContent::kPlaceholder;  // "PAGE_CONTENT"
  // "PREVIEW_KEY": the key of the drafts' preview addresses, a secret; empty: no previews.
  std::string preview_key;
  std::int64_t images_max_width = 1920;  // "IMAGES_MAX_WIDTH": the widest image answer, 16 to 8192
  std::int64_t images_cache_mb = 256;    // "IMAGES_CACHE_MB": the image cache's bound, 0 (none) to 2^20
  // "IMAGES_PREPARE": whether the image service converts the content folder's pictures ahead
  // of visitors; on unless "off".
  bool images_prepare = true;
  // "SERVER_THREADS": the server's event loops, this many (1 to 256), 0 for one per core
  // (unset, empty or "cores"); nullopt for a thread per connection ("per-connection").
  std::optional<int> server_loops = 0;
  // "CONTENT_MAX_AGE": how many seconds what was read from the content server may be used
  // again without asking it, 1 to 86400; 0 (unset or empty) keeps nothing between requests.
  std::int64_t content_max_age = 0;
  // "SITE_URL": the site's own scheme and host, which its absolute addresses (canonical links,
  // sitemap, feeds, share cards) begin with; "https://" and the built-in site domain by default.
  std::string site_url;
  // "OPS_ADDR": the ops listener's address (host:port, an empty host for all interfaces);
  // empty (unset) for none.
  std::string ops_addr;
  // "SHUTDOWN_GRACE": seconds, 1 to 3600, that a stop signal leaves the requests in flight and
  // the kept-alive connections; 0 (unset or empty) ends the process at once on a signal.
  std::int64_t shutdown_grace = 0;
  // "CONTENT_STALE_IF_ERROR": how many seconds past that what was kept may still be answered,
  // while it is refreshed and while the content server fails, 0 to 31536000.
  std::int64_t content_stale_if_error = 86400;
  // "CONTENT_CACHE_MB": the bound of the content cache, listings, files and answers together,
  // 1 to 2^20.
  std::int64_t content_cache_mb = 64;
  // "EDGE_PURGE": the base addresses (http://host:port) of the shared caches in front, which
  // get a PURGE for every address whose answer a content change touched; empty for none. Only
  // with the content cache.
  std::vector<std::string> edge_purge;
  // "EDGE_MAX_AGE": with EDGE_PURGE, how many seconds a shared cache may keep a page answer
  // (s-maxage), 1 to 31536000.
  std::int64_t edge_max_age = 86400;
};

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
