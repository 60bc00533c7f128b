#pragma once

#include <string>

#include "platform/context/context.hpp"
#include "platform/html/component.hpp"
#include "platform/http/http.hpp"

namespace layouts {

// Answers with `component`: alone for an htmx request ("HX-Request: true"), otherwise inside
// the full document. Prints the trace line first; a render error is logged, never answered.
void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, platform::html::Component component);

// The site's HTML document, with the child content from the children slot inside `main`.
platform::html::Component Base(std::string title);

}  // namespace layouts
