#pragma once

#include <string_view>
#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/html/component.hpp"

namespace pages {

// The home page: one image tile per page, linking to it, in the order of `pages`. The tiles'
// images are served by `imageBaseURL`, which must outlive the component. In the Markdown mode
// the links carry the request's language and the tile images alt="".
platform::html::Component Home(std::string_view imageBaseURL, std::vector<page::PageHeader> pages,
                               page::ContentMode mode = page::ContentMode::kPlaceholder);

}  // namespace pages
