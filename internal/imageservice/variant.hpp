#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/components/images/service.hpp"
#include "platform/imaging/imaging.hpp"

// Which representation of an image a request asks for: its width and its encoding, or the
// share card, and the version its address names.
namespace imageservice {

// The widths answered below the maximum, the ones the site's srcset names.
inline constexpr const auto& kWidthSteps = images::kWidths;
inline constexpr int kMinWidth = 16;

// "?card": the picture a link preview shows, cut to this size (or the largest part of its
// ratio that the source holds), as JPEG, which every preview client reads.
inline constexpr std::string_view kCardParam = "card";
inline constexpr int kCardWidth = 1200;
inline constexpr int kCardHeight = 630;

// The width for a raw query, read as the site reads its own (platform::text::QueryValue: names
// and values percent-decoded, a pair holding ";" or a broken escape skipped): no "w" means
// `max_width`; "w=N" with N a whole number from 16 to `max_width` is rounded up to the next
// step, or to `max_width` past the last step below it. Anything else is nullopt (a 400).
std::optional<int> WidthFor(std::string_view raw_query, int max_width);

// The encoding an Accept field asks for: AVIF when it lists "image/avif", else WebP when it
// lists "image/webp", else the source's family (kUnknown). A range with q=0 lists nothing.
platform::imaging::Format FormatFor(std::string_view accept);

// "avif", "webp" or "orig".
std::string_view FormatName(platform::imaging::Format format);

// The name of a width and encoding in keys and entity tags: "1920-webp".
std::string VariantName(int width, platform::imaging::Format format);

}  // namespace imageservice
