#pragma once

#include <string>

namespace server {

// The content server's origin: "CONTENT_ORIGIN" from the environment when set, else the
// built-in value.
std::string ContentOrigin();

}  // namespace server
