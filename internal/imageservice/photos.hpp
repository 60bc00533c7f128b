#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/imageservice/cache.hpp"
#include "platform/http/http.hpp"
#include "platform/imaging/imaging.hpp"
#include "platform/webdav/client.hpp"

namespace imageservice {

struct PhotoOptions {
  int max_width = 1920;
  std::size_t cache_bytes = std::size_t{256} << 20;
  platform::imaging::Options imaging;
};

// The images of the content folder at web size: scaled to the asked width, encoded as the
// browser accepts, kept in a cache that every use revalidates against the content server.
class Photos {
 public:
  Photos(std::shared_ptr<platform::webdav::Client> fs, PhotoOptions options);

  // Answers a request for the file at `path` (a safe path of the content folder).
  void Serve(platform::http::ResponseWriter& w, const platform::http::Request& r, const std::string& path);

  const VariantCache& Cache() const { return cache_; }

 private:
  struct Outcome {
    int status = 200;  // otherwise an error answer with `message`
    std::string message;
    std::shared_ptr<const VariantCache::Entry> entry;
  };
  struct Ask {
    const std::string& path;
    std::string key;  // path, width and encoding; the source's tag is checked on the entry
    platform::imaging::Target target;
  };

  Outcome Fetch(const Ask& ask);
  Outcome Make(const Ask& ask, platform::webdav::Client::File file, std::string source_etag);

  std::shared_ptr<platform::webdav::Client> fs_;
  PhotoOptions options_;
  platform::imaging::Converter converter_;
  VariantCache cache_;
  SingleFlight<Outcome> flights_;
};

}  // namespace imageservice
