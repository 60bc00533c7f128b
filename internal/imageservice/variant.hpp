#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/components/images/service.hpp"
#include "platform/imaging/imaging.hpp"

// Which representation of an image a request asks for: its width and its encoding.
namespace imageservice {

// The widths answered below the maximum, the ones the site's srcset names.
inline constexpr const auto& kWidthSteps = images::kWidths;
inline constexpr int kMinWidth = 16;

// The width for a raw query: no "w" means `max_width`; "w=N" with N a whole number from 16 to
// `max_width` is rounded up to the next step, or to `max_width` past the last step below it.
// Anything else is nullopt (a 400).
std::optional<int> WidthFor(std::string_view raw_query, int max_width);

// The encoding an Accept field asks for: AVIF when it lists "image/avif", else WebP when it
// lists "image/webp", else the source's family (kUnknown). A range with q=0 lists nothing.
platform::imaging::Format FormatFor(std::string_view accept);

// "avif", "webp" or "orig".
std::string_view FormatName(platform::imaging::Format format);

// The answer's entity tag: the source's tag with the width and the encoding appended inside
// its quotes, weak when the source's is.
std::string VariantETag(std::string_view source_etag, int width, platform::imaging::Format format);

// The source's tag inside the first tag of an If-None-Match field that VariantETag made for
// this width and encoding; empty when there is none.
std::string SourceETagIn(std::string_view if_none_match, int width, platform::imaging::Format format);

}  // namespace imageservice
