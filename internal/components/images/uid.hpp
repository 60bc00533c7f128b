#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"

namespace images {

// The two refusals of reading an identifier back; every such error wraps one of them.
extern const platform::Error ErrInvalidUID;   // "invalid image identifier"
extern const platform::Error ErrUnsafePath;   // "unsafe image path"

// Limits of reading an identifier back: no longer identifier is decoded, and no stream may
// inflate to more bytes, so that a short identifier cannot expand without bound.
inline constexpr std::size_t kMaxUIDLength = 8192;
inline constexpr std::size_t kMaxPathBytes = 4096;

// The image identifier of a path on the content server: the path's bytes as one raw deflate
// stream, in unpadded base64url. Stable for one path within one build.
std::pair<std::string, platform::Error> UIDFromPath(std::string_view path);

// The reverse of UIDFromPath: unpadded base64url, then one complete raw deflate stream that
// uses up every byte. Fails (wrapping ErrInvalidUID) for anything else, and for identifiers or
// contents beyond the limits above. The path is not checked.
std::pair<std::string, platform::Error> PathFromUID(std::string_view uid);

// Whether `path` stays inside the content folder: it begins with "/", and has no empty, "."
// or ".." segment, no control byte (below 0x20, or 0x7F) and no backslash. Wraps
// ErrUnsafePath otherwise.
platform::Error CheckPath(std::string_view path);

// PathFromUID followed by CheckPath: the path of an identifier that a request may name, or an
// error wrapping ErrInvalidUID or ErrUnsafePath. Pure; safe for any input and any thread.
std::pair<std::string, platform::Error> SafePathFromUID(std::string_view uid);

}  // namespace images
