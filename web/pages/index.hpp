#pragma once

#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/html/component.hpp"

namespace pages {

// The home page: one image tile per page, linking to it, in the order of `pages`.
platform::html::Component Home(std::vector<page::PageHeader> pages);

}  // namespace pages
