#pragma once

#include <string>
#include <string_view>

// How request addresses are made from the base URL and a path, and how listed addresses are read
// back (with text::PercentDecode). Exposed for the client and its tests.
namespace platform::webdav::url {

// Percent-encodes one path segment (RFC 3986 3.3): everything but unreserved characters,
// sub-delims other than ";" and ",", ":" and "@" is written as %XX.
std::string EscapeSegment(std::string_view segment);

// Splits `address` at every "/", encodes each piece as a segment and joins them again.
std::string EscapeSegments(std::string_view address);

// The path with a leading "/" and, for a folder, a trailing "/": "" and "/" give "/",
// "travel" gives "/travel/".
std::string FolderPath(std::string_view path);
std::string FilePath(std::string_view path);

// The request address for `path` below `base`: the base without its trailing "/", then the path
// (which starts with "/"), the whole encoded segment by segment.
std::string Join(std::string_view base, std::string_view path);

}  // namespace platform::webdav::url
