#include "web/pages/settings.hpp"

namespace pages {

std::string_view imageServiceBaseURL() { return IMAGE_SERVICE_BASE_URL; }

}  // namespace pages
