#pragma once

#include <string_view>

// Media types of the file kinds the site serves and reads, by file name.
namespace platform::mime {

// The media type that a file name's extension names, compared without regard to case ("a.PNG"
// is "image/png"); empty for an unknown extension or a name without one.
std::string_view TypeByExtension(std::string_view name);

}  // namespace platform::mime
