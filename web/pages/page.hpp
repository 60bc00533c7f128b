#pragma once

#include "internal/components/page/page.hpp"
#include "platform/html/component.hpp"

namespace pages {

// One page: the common cover tile with its title over it, then its body as markup.
platform::html::Component ContentPage(page::Page content);

}  // namespace pages
