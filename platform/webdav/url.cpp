#include "platform/webdav/url.hpp"

#include "platform/text/text.hpp"

namespace platform::webdav::url {

namespace {

// RFC 3986 3.3: unreserved, sub-delims but ";" and ",", ":" and "@".
constexpr text::ByteSet kKeepInSegment =
    text::kUnreserved | (text::kSubDelims - text::ByteSet(";,")) | text::ByteSet(":@");

}  // namespace

std::string EscapeSegment(std::string_view segment) { return text::PercentEncode(segment, kKeepInSegment); }

std::string EscapeSegments(std::string_view address) {
  std::string out;
  out.reserve(address.size() + 16);
  for (;;) {
    const auto slash = address.find('/');
    out += EscapeSegment(address.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    address.remove_prefix(slash + 1);
  }
  return out;
}

std::string FilePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

std::string FolderPath(std::string_view path) {
  std::string out = FilePath(path);
  if (out.back() != '/') out += '/';
  return out;
}

std::string Join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string raw(base);
  raw += FilePath(path);
  return EscapeSegments(raw);
}

}  // namespace platform::webdav::url
