#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/imageservice/cache.hpp"
#include "platform/cache/clock.hpp"
#include "platform/cache/refresher.hpp"
#include "platform/cache/singleflight.hpp"
#include "platform/http/http.hpp"
#include "platform/imaging/imaging.hpp"
#include "platform/webdav/origin.hpp"

namespace imageservice {

struct PhotoOptions {
  int max_width = 1920;
  std::size_t cache_bytes = std::size_t{256} << 20;
  platform::imaging::Options imaging;
  // Seconds a converted image is answered without asking the content server whether its
  // source changed; past them it is still answered at once and asked about in the background.
  // 0: every use asks first.
  std::int64_t max_age = 0;
  // Visitors' conversions that may wait for a slot; the next one is answered 503.
  int max_waiting = 128;
  // The time entries age by; the steady clock when empty.
  platform::cache::Clock clock;
};

// What the service has done so far, read without a lock.
struct PhotoStats {
  std::uint64_t conversions = 0;  // images converted, for visitors and ahead of them
  int waiting = 0;                // visitors' conversions waiting for a slot now
  std::uint64_t hits = 0;         // answers from the cache, without a conversion
  std::uint64_t refused = 0;      // answered 503: too many conversions waiting
  std::size_t cache_bytes = 0;
};

// The images of the content folder at web size: scaled to the asked width (or cut to a share
// card), encoded as the browser accepts, kept in a cache that every use (or, with a maximum
// age, every use past it) revalidates against the content server.
class Photos {
 public:
  Photos(std::shared_ptr<platform::webdav::Origin> fs, PhotoOptions options);
  ~Photos();
  Photos(const Photos&) = delete;
  Photos& operator=(const Photos&) = delete;

  // Answers a request for the file at `path` (a safe path of the content folder).
  void Serve(platform::http::ResponseWriter& w, const platform::http::Request& r, const std::string& path);

  // Makes what the site's srcset asks for of the image at `path`, whose tag a listing gave,
  // up to 1280 wide in AVIF and WebP, where the cache does not hold it for that tag: one
  // conversion at a time, each only while no visitor's conversion waits. How many it made,
  // and whether the picture is done with for its tag (false when it could not be read, or
  // preparing was stopped).
  std::pair<int, bool> Prepare(const std::string& path, const std::string& listed_etag);
  // Ends a Prepare that waits for its turn, and every later one, at once.
  void StopPreparing() { gate_.CloseAhead(); }

  PhotoStats Stats() const;
  const VariantCache& Cache() const { return cache_; }

 private:
  struct Outcome {
    int status = 200;  // otherwise an error answer with `message`
    std::string message;
    std::shared_ptr<const VariantCache::Entry> entry;
  };
  struct Ask {
    std::string path;
    std::string variant;  // its name in keys and entity tags: "1920-webp", "card"
    std::string key;      // path and variant; the source's tag is checked on the entry
    platform::imaging::Target target;
  };
  static Ask AskFor(const std::string& path, int width, platform::imaging::Format format);
  static Ask CardFor(const std::string& path);

  void Answer(platform::http::ResponseWriter& w, const Ask& ask, const VariantCache::Entry& entry,
              std::string_view if_none_match, std::string_view version);
  Outcome Fetch(const Ask& ask);
  // Converts with a slot of the gate held.
  Outcome Make(const Ask& ask, const platform::webdav::File& file, std::string source_etag,
               VariantCache::Kind kind);
  Outcome Busy();
  void RefreshLater(const Ask& ask, std::shared_ptr<const VariantCache::Entry> entry);
  void Refresh(const Ask& ask, const std::shared_ptr<const VariantCache::Entry>& entry);
  std::int64_t Now() const { return options_.clock().time_since_epoch().count(); }

  std::shared_ptr<platform::webdav::Origin> fs_;
  PhotoOptions options_;
  platform::imaging::Converter converter_;
  VariantCache cache_;
  platform::cache::SingleFlight<Outcome> flights_;
  ConversionGate gate_;

  std::atomic<std::uint64_t> conversions_{0}, hits_{0}, refused_{0};
  // Ticks of the clock; long enough ago that the first refusal is told.
  std::atomic<std::int64_t> refused_logged_{std::numeric_limits<std::int64_t>::min() / 2};

  // Revalidations of entries past their age, one at a time on a thread of their own; last, so
  // that its thread ends before the rest goes.
  std::unique_ptr<platform::cache::Refresher> refresher_;
};

}  // namespace imageservice
