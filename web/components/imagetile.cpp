#include "web/components/imagetile.hpp"

#include <utility>

namespace components {
namespace {

namespace html = platform::html;
using html::Esc;
using platform::Error;
using platform::context::Context;

Error imageTile(const Context& ctx, html::Writer& w, std::string_view src, bool decorative, std::string_view srcset) {
  if (Error err = ctx.Err()) return err;
  return html::Buffered(w, [&](html::Writer& buf) {
    const html::Component children = html::TakeChildren(ctx);
    html::Markup m(buf);
    m(R"(<div class="grid grid-cols-1 grid-rows-1">)");
    if (src.empty()) {
      // A page without a picture: a plain ground of the picture's size, so nothing shifts.
      m(R"(<div class="row-start-1 col-start-1 w-full h-96 bg-neutral-800"></div>)");
    } else {
      m(R"(<img src=")", Esc(src), R"(")");
      if (!srcset.empty()) m(R"( srcset=")", Esc(srcset), R"(" sizes="100vw")");
      m(decorative ? R"( alt="" fetchpriority="high")" : R"( fetchpriority="high")", R"( class="row-start-1 col-start-1 pointer-events-none w-full h-96 object-cover">)");
    }
    m(R"(<div class="row-start-1 col-start-1">)").Child(ctx, children)("</div>");
    m("</div>");
    return m.Err();
  });
}

}  // namespace

html::Component ImageTile(std::string src, bool decorative, std::string srcset) {
  return [src = std::move(src), decorative, srcset = std::move(srcset)](const Context& ctx, html::Writer& w) {
    return imageTile(ctx, w, src, decorative, srcset);
  };
}

html::Component ImageTileRef(std::string_view src, bool decorative, std::string_view srcset) {
  return [src, decorative, srcset](const Context& ctx, html::Writer& w) {
    return imageTile(ctx, w, src, decorative, srcset);
  };
}

}  // namespace components
