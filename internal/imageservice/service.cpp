#include "internal/imageservice/service.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/components/images/service.hpp"
#include "internal/components/images/uid.hpp"
#include "internal/imageservice/etag.hpp"
#include "internal/imageservice/prepare.hpp"
#include "internal/ops/program.hpp"
#include "internal/settings/settings.hpp"
#include "platform/http/ops.hpp"
#include "platform/http/requestlog.hpp"
#include "platform/log/log.hpp"
#include "platform/router/router.hpp"
#include "platform/text/text.hpp"

namespace web::embedded {
std::string_view site_card_jpg();  // a plain dark 1200 x 630 JPEG, from card.jpg beside this file
}  // namespace web::embedded

namespace imageservice {
namespace {

namespace http = platform::http;

constexpr std::string_view kPlaceholderCache = "public, max-age=86400";
// Seconds between two listings for preparing images when CONTENT_MAX_AGE does not say.
constexpr int kPrepareInterval = 60;
// Answers 304 when the client already holds this representation, otherwise `body`.
void Answer(http::ResponseWriter& w, const http::Request& r, std::string_view content_type,
            std::string_view cache, std::string_view body) {
  const std::string etag = ETagOf(body);
  http::Headers& h = w.Header();
  h.Set("Cache-Control", cache);
  h.Set("ETag", etag);
  // A file of the content folder may be an SVG with script in it: never run it here.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  if (platform::http::NoneMatch(r.header->Get("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", content_type);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

void Placeholder(http::ResponseWriter& w, http::Request& r) {
  const auto width = ParseDimension(r.PathValue("w"));
  const auto height = ParseDimension(r.PathValue("h"));
  if (!width || !height) {
    http::WriteError(w, "width and height must be whole numbers from 1 to 4000", 400);
    return;
  }
  Answer(w, r, "image/svg+xml", kPlaceholderCache, PlaceholderSVG(*width, *height));
}

void File(Photos& photos, http::ResponseWriter& w, http::Request& r) {
  auto [path, err] = images::SafePathFromUID(r.PathValue("uid"));
  if (err) {
    http::WriteError(w, "invalid image identifier", 400);
    return;
  }
  photos.Serve(w, r, path);
}

}  // namespace

PhotoOptions PhotoOptionsFrom(const settings::Settings& s) {
  PhotoOptions o;
  o.max_width = static_cast<int>(s.images_max_width);
  o.cache_bytes = static_cast<std::size_t>(s.images_cache_mb) << 20;
  o.max_age = s.content_max_age;
  o.imaging = ImagingOptions(std::thread::hardware_concurrency());
  return o;
}

platform::imaging::Options ImagingOptions(unsigned cores) {
  platform::imaging::Options o;
  // Two workers per image, and a quarter of the cores, one or two, converting at once: a burst
  // of large images leaves most cores to the answers from the cache, and peak memory follows
  // the conversions, not the requests (an AVIF encode at 1920 wide takes about 130 MiB).
  o.threads_per_image = 2;
  o.parallel_conversions = std::clamp(static_cast<int>(cores / 4), 1, 2);
  return o;
}

std::optional<int> ParseDimension(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.front() == '0') return std::nullopt;
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 4000) return std::nullopt;
  return v;
}

std::string PlaceholderSVG(int w, int h) {
  // Two neighbouring hues, muted and dark enough for white titles laid over them.
  const int hue = (w * 7 + h * 13) % 360;
  const int next = (hue + 40) % 360;
  const std::string ws = std::to_string(w), hs = std::to_string(h);
  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + ws + "\" height=\"" + hs + "\" viewBox=\"0 0 " + ws +
         " " + hs + "\">";
  svg += "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">";
  svg += "<stop offset=\"0\" stop-color=\"hsl(" + std::to_string(hue) + ",35%,38%)\"/>";
  svg += "<stop offset=\"1\" stop-color=\"hsl(" + std::to_string(next) + ",30%,18%)\"/>";
  svg += "</linearGradient></defs>";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"url(#g)\"/></svg>\n";
  return svg;
}

void SiteCard(Photos& photos, const page::Service& pages, platform::webdav::Store& content, http::ResponseWriter& w,
              const http::Request& r) {
  auto [entries, err] = content.ReadDir("/");
  if (err) {
    platform::log::Error("could not list the content folder for the site card", "err", err);
    http::WriteError(w, "the content server failed", 502);
    return;
  }
  std::string path;
  for (const char* name : {"card.png", "card.jpg"}) {
    for (const auto& e : entries) {
      if (e.name == name && e.content_type.starts_with("image/")) path = e.path;
    }
  }
  if (path.empty()) {
    // The German home page's order: "" names the default content file of every folder.
    auto [headers, perr] = pages.GetPages(r.ctx, "");
    for (const page::PageHeader& h : headers) {
      if (h.Draft || h.CoverImageUID.empty()) continue;
      auto [cover, cerr] = images::SafePathFromUID(h.CoverImageUID);
      if (!cerr) path = std::move(cover);
      break;
    }
  }
  if (path.empty()) {
    w.Header().Set("Content-Type", "image/jpeg");
    w.Header().Set("Cache-Control", "public, max-age=3600");
    w.Header().Set("Content-Length", std::to_string(web::embedded::site_card_jpg().size()));
    w.WriteHeader(200);
    w.Write(web::embedded::site_card_jpg());
    return;
  }
  // The card of that picture, as "?card" answers it; the version asked for goes with it.
  http::Request card = r;
  card.url = std::make_shared<http::URL>(*r.url);
  card.url->raw_query = "card";
  if (const auto v = platform::text::QueryValue(r.url->raw_query, images::kVersionParam)) {
    card.url->raw_query += "&" + std::string(images::kVersionParam) + "=" + platform::http::EscapePathSegment(*v);
  }
  photos.Serve(w, card, path);
}

http::Handler Routes(std::shared_ptr<Photos> photos, std::shared_ptr<platform::webdav::Store> content) {
  auto mux = std::make_shared<platform::router::Mux>();
  if (platform::Error err = mux->Handle("GET /{w}/{h}", Placeholder)) platform::log::Fatal(err);
  if (platform::Error err = mux->Handle("GET /{uid}", [photos](http::ResponseWriter& w, http::Request& r) {
        File(*photos, w, r);
      })) {
    platform::log::Fatal(err);
  }
  if (content) {
    // The pages in the Markdown mode's order, for the first tile: its weights and dates.
    auto pages = std::make_shared<page::Service>(content, "", 1, page::ContentMode::kMarkdown);
    if (platform::Error err = mux->Handle("GET /card", [photos, pages, content](http::ResponseWriter& w,
                                                                                http::Request& r) {
          SiteCard(*photos, *pages, *content, w, r);
        })) {
      platform::log::Fatal(err);
    }
  }
  return http::LogRequests(mux->AsHandler());
}

http::Handler Routes(std::shared_ptr<platform::webdav::Origin> fs, PhotoOptions options) {
  return Routes(std::make_shared<Photos>(std::move(fs), options));
}

http::Handler Routes(std::shared_ptr<Photos> photos) { return Routes(std::move(photos), nullptr); }

std::size_t RouteClass(const http::Request& r, int) {
  enum { kImage, kPlaceholder, kOther };
  const std::string_view path = r.url->path;
  const auto slashes = std::count(path.begin(), path.end(), '/');
  if (path.size() > 1 && slashes == 1) return kImage;
  return slashes == 2 ? kPlaceholder : kOther;
}

void WritePhotoMetrics(const PhotoStats& stats, platform::metrics::Text& out) {
  const auto count = [](auto n) { return static_cast<std::int64_t>(n); };
  out.Family("quillmere_image_conversions_total", "counter", "Images converted, for visitors and ahead of them.");
  out.Sample("quillmere_image_conversions_total", {}, count(stats.conversions));
  out.Family("quillmere_image_conversions_waiting", "gauge", "Visitors' conversions waiting for a slot.");
  out.Sample("quillmere_image_conversions_waiting", {}, count(stats.waiting));
  out.Family("quillmere_image_conversions_refused_total", "counter",
             "Conversions refused with 503, too many waiting.");
  out.Sample("quillmere_image_conversions_refused_total", {}, count(stats.refused));
  out.Family("quillmere_image_cache_hits_total", "counter", "Answers from the image cache, without a conversion.");
  out.Sample("quillmere_image_cache_hits_total", {}, count(stats.hits));
  out.Family("quillmere_image_cache_bytes", "gauge", "Bytes the image cache holds.");
  out.Sample("quillmere_image_cache_bytes", {}, count(stats.cache_bytes));
}

http::Listeners NewServer(const settings::Settings& s) {
  auto fs = ops::ContentClient(s);
  auto photos = std::make_shared<Photos>(fs, PhotoOptionsFrom(s));
  const std::shared_ptr<const Photos> observed = photos;
  http::Handler handler = Routes(photos, fs);
  // Without a cache, nothing made ahead would be kept for the visitor.
  if (s.images_prepare && s.images_cache_mb > 0) {
    // As often as a listing may be kept, or once a minute.
    const std::chrono::seconds interval(s.content_max_age > 0 ? s.content_max_age : kPrepareInterval);
    auto preparer = std::make_shared<Preparer>(fs, std::move(photos), interval);
    // The preparer stops with the server that answers what it made.
    handler = [routes = std::move(handler), preparer](http::ResponseWriter& w, http::Request& r) { routes(w, r); };
  }
  return ops::Assemble(
      s, {
             .port = s.images_port,
             .handler = std::move(handler),
             .route_classes = {std::begin(kRouteClasses), std::end(kRouteClasses)},
             .classify = RouteClass,
             .sources = {.content = std::move(fs),
                         .families = [observed](platform::metrics::Text& out) {
                           WritePhotoMetrics(observed->Stats(), out);
                         }},
         });
}

}  // namespace imageservice
