#include "internal/server/settings.hpp"

#include <cstdlib>

namespace server {

std::string ContentOrigin() {
  const char* v = std::getenv("CONTENT_ORIGIN");
  if (v != nullptr && *v != '\0') return v;
  return SITE_CONTENT_ORIGIN;
}

}  // namespace server
