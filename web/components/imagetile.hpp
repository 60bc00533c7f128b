#pragma once

#include <string>
#include <string_view>

#include "platform/html/component.hpp"

namespace components {

// A full-width image at `src` with the child content from the children slot laid over it (an
// empty `src`: a plain ground of the same size, for a page without a picture). A
// `decorative` image carries alt="": the content laid over it names it. A `srcset` (candidates
// at several widths) lets the browser pick one for the full viewport width (sizes="100vw").
platform::html::Component ImageTile(std::string src, bool decorative = false, std::string srcset = "");
// The same tile over addresses it does not own: for a page component that renders the tile at
// once while the text lives, so that a list of tiles costs no allocation per tile.
platform::html::Component ImageTileRef(std::string_view src, bool decorative = false, std::string_view srcset = "");

}  // namespace components
