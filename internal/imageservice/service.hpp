#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/imageservice/photos.hpp"
#include "internal/settings/settings.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/http/http.hpp"
#include "platform/http/run.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/http/server.hpp"
#include "platform/webdav/client.hpp"

// The image service: the cover images of the content folder by their identifiers, and
// generated placeholder images by size.
namespace imageservice {

// The routes: "GET /{w}/{h}" (a placeholder) and "GET /{uid}" (an image of the content folder
// that `photos` serves, at web size). Every request is logged.
platform::http::Handler Routes(std::shared_ptr<Photos> photos);
// The same, and "GET /card", the site's share card (SiteCard), over the content folder `content`.
platform::http::Handler Routes(std::shared_ptr<Photos> photos, std::shared_ptr<platform::webdav::Store> content);
// The site's share card for link previews of its home pages and of pages without a cover of
// their own: the owner's "card.jpg" (or "card.png") at the content folder's top, else the
// cover of the home page's first tile (in its order, drafts left out), cut to 1200 x 630 and
// encoded as JPEG as every "?card" answer is ("?v=" counts as there); a plain dark 1200 x 630
// JPEG when the site has no picture at all.
void SiteCard(Photos& photos, const page::Service& pages, platform::webdav::Store& content,
              platform::http::ResponseWriter& w, const platform::http::Request& r);
// The same over the images of the content folder that `fs` reads.
platform::http::Handler Routes(std::shared_ptr<platform::webdav::Origin> fs, PhotoOptions options);

// The server on the image service's port of `s`, reading the content folder with the
// content server settings of `s`, with the server's default time limits; not yet listening.
// With OPS_ADDR, the ops listener beside it, whose meter then counts every answer.
platform::http::Listeners NewServer(const settings::Settings& s);

// The image families of the ops listener's metrics.
void WritePhotoMetrics(const PhotoStats& stats, platform::metrics::Text& out);

// The route class of an answered request, an index into kRouteClasses: "/{uid}", "/{w}/{h}",
// anything else.
inline constexpr const char* kRouteClasses[] = {"image", "placeholder", "other"};
std::size_t RouteClass(const platform::http::Request& r, int status);

// The image part of `s`: IMAGES_MAX_WIDTH, IMAGES_CACHE_MB and CONTENT_MAX_AGE, and the
// library's share of this machine.
PhotoOptions PhotoOptionsFrom(const settings::Settings& s);

// The image library's share of a machine with `cores` cores.
platform::imaging::Options ImagingOptions(unsigned cores);

// One side of a placeholder: a whole number from 1 to 4000 in plain decimal digits, no sign,
// no leading zero.
std::optional<int> ParseDimension(std::string_view text);

// A w by h SVG image: a calm diagonal gradient whose hues follow from the size.
std::string PlaceholderSVG(int w, int h);

}  // namespace imageservice
