#pragma once

#include <string_view>

#include "internal/components/page/page.hpp"
#include "platform/html/component.hpp"

namespace pages {

// One page: the common cover tile with its title over it, then its body as markup. The cover is
// served by `imageBaseURL`, which must outlive the component.
platform::html::Component ContentPage(std::string_view imageBaseURL, page::Page content);

}  // namespace pages
