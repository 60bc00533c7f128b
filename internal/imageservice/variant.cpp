#include "internal/imageservice/variant.hpp"

#include <charconv>

#include "platform/text/text.hpp"

namespace imageservice {
namespace {

using platform::imaging::Format;

// Calls `fn` with each comma-separated item of a field, trimmed; stops when it returns true.
template <class Fn>
bool AnyItem(std::string_view field, Fn fn) {
  while (true) {
    const size_t comma = field.find(',');
    const std::string_view item = platform::text::TrimOWS(field.substr(0, comma));
    if (!item.empty() && fn(item)) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

// RFC 9110 12.5.1: whether the field lists `type` itself with a weight above 0.
bool Lists(std::string_view accept, std::string_view type) {
  return AnyItem(accept, [&](std::string_view item) {
    const size_t semi = item.find(';');
    if (!platform::text::EqualFold(platform::text::TrimOWS(item.substr(0, semi)), type)) return false;
    std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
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

std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag.substr(1, tag.size() - 2);
  return tag;
}

}  // namespace

std::optional<int> WidthFor(std::string_view query, int max_width) {
  std::optional<std::string_view> value;
  while (!query.empty() && !value) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("w=")) value = pair.substr(2);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!value) return max_width;
  int n = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (value->empty() || (*value)[0] == '+' || ec != std::errc() || ptr != end) return std::nullopt;
  if (n < kMinWidth || n > max_width) return std::nullopt;
  for (const int step : kWidthSteps) {
    if (step >= n) return step <= max_width ? step : max_width;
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

std::string VariantETag(std::string_view source_etag, int width, Format format) {
  std::string tag = source_etag.starts_with("W/") ? "W/\"" : "\"";
  tag += Opaque(source_etag);
  tag += '-';
  tag += std::to_string(width);
  tag += '-';
  tag += FormatName(format);
  tag += '"';
  return tag;
}

std::string SourceETagIn(std::string_view field, int width, Format format) {
  const std::string suffix = "-" + std::to_string(width) + "-" + std::string(FormatName(format));
  std::string found;
  AnyItem(field, [&](std::string_view item) {
    const bool weak = item.starts_with("W/");
    const std::string_view opaque = Opaque(item);
    if (opaque.size() <= suffix.size() || !opaque.ends_with(suffix) || opaque == item) return false;
    found = std::string(weak ? "W/\"" : "\"") + std::string(opaque.substr(0, opaque.size() - suffix.size())) + "\"";
    return true;
  });
  return found;
}

}  // namespace imageservice
