/*
 * Reduces a request's raw query and Accept field to a width and an encoding, and joins the two
 * into one name. The functions keep no state, so equal input gives an equal name.
 */
#include "internal/imageservice/variant.hpp"

#include "platform/text/text.hpp"

namespace imageservice {
namespace {

using platform::imaging::Format;

// RFC 9110 12.5.1: whether the field lists `type` itself with a weight above 0.
bool Lists(std::string_view accept, std::string_view type) {
  return platform::text::AnyListElement(accept, [&](std::string_view item) {
    const size_t semi = item.find(';');
    if (!platform::text::EqualFold(platform::text::TrimOWS(item.substr(0, semi)), type)) return false;
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    // Parameters before the weight are skipped and the first "q=" decides: "image/webp;a=1;q=0" is
    // not listed. Without a "q" the type counts as listed.
    while (!params.empty()) {
      const size_t next = params.find(';');
      const std::string_view p = platform::text::TrimOWS(params.substr(0, next));
      if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        const std::string_view q = platform::text::TrimOWS(p.substr(2));
        // "0", "0.", "0.0", "0.00", "0.000" weigh nothing.
        return !(q.starts_with('0') && q.find_first_not_of("0.") == std::string_view::npos);
      }
      if (next == std::string_view::npos) break;
      params.remove_prefix(next + 1);
    }
    return true;
  });
}

}  // namespace

std::optional<int> WidthFor(std::string_view query, int max_width) {
  const std::optional<std::string> value = platform::text::QueryValue(query, "w");
  if (!value) return max_width;
  const auto n = platform::text::ParseWhole(*value, kMinWidth, max_width);
  if (!n) return std::nullopt;
  // The first step not below the request is taken, which is the nearest only while the steps stay
  // in ascending order. With a maximum of 1920, 641 becomes 960. A step above the maximum gives
  // way to it, and since the parsed number is bounded by the maximum, the answer is never narrower
  // than asked.
  for (const int step : kWidthSteps) {
    if (step >= *n) return step <= max_width ? step : max_width;
  }
  return max_width;
}

Format FormatFor(std::string_view accept) {
  if (Lists(accept, "image/avif")) return Format::kAVIF;
  if (Lists(accept, "image/webp")) return Format::kWebP;
  return Format::kUnknown;
}

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kAVIF: return "avif";
    case Format::kWebP: return "webp";
    default: return "orig";
  }
}

std::string VariantName(int width, Format format) {
  return std::to_string(width) + "-" + std::string(FormatName(format));
}

}  // namespace imageservice
