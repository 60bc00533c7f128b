#include "web/pages/page.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "internal/components/images/service.hpp"
#include "internal/components/translate/context.hpp"
#include "web/components/imagetile.hpp"
#include "web/pages/words.hpp"

namespace pages {
namespace {

namespace html = platform::html;
using html::Esc;
using platform::Error;
using platform::context::Context;

// The child of the cover tile. No cancellation test: its tile made one.
// `textLang`: the language of the title when it is not the document's, else empty.
html::Component heading(std::string_view title, bool h1, std::string_view date, std::string_view textLang) {
  return [title, h1, date, textLang](const Context& ctx, html::Writer& w) {
    html::Markup m(w);
    const std::string_view open = h1 ? "<h1" : "<h2", close = h1 ? "</h1>" : "</h2>";
    const auto titled = [&](std::string_view classes) {
      m(open, R"( class=")", classes, "\"");
      if (!textLang.empty()) m(R"( lang=")", Esc(textLang), "\"");
      m(">", Esc(title), close);
    };
    if (date.empty()) {
      titled("flex items-center justify-center h-full text-3xl font-bold  text-shadow-lg");
      return m.Err();
    }
    m(R"(<div class="flex flex-col items-center justify-center h-full gap-2">)");
    titled("text-3xl font-bold text-shadow-lg");
    m(R"(<time datetime=")", Esc(date), R"(" class="text-lg text-shadow-lg">)", Esc(LongDate(date, translate::Language(ctx))), "</time>");
    m("</div>");
    return m.Err();
  };
}

Error contentPage(const Context& ctx, html::Writer& w, std::string_view imageBaseURL, const page::Page& content,
                  components::Presentation look, bool preview) {
  html::TakeChildren(ctx);  // child content handed to a page is not shown
  // The placeholder pages all show the same cover image.
  std::string cover = std::string(imageBaseURL) + (look.ownCover ? "/" + content.CoverImageUID : "/1000/500");
  if (look.ownCover && look.versionedImages) cover = images::Address(imageBaseURL, content.CoverImageUID, content.CoverETag);
  if (look.ownCover && content.CoverImageUID.empty()) cover.clear();  // no hero image: the title on a plain ground
  // An untranslated page in another language's document: its text is marked as what it is.
  const std::string lang = translate::Language(ctx);
  const std::string_view textLang = !content.Lang.empty() && content.Lang != lang ? std::string_view(content.Lang) : "";
  const Context tileCtx = html::WithChildren(ctx, heading(content.Title, look.pageHeading, content.Date, textLang));
  html::Markup m(w);
  if (preview) {
    m(R"(<p class="fixed bottom-4 left-4 z-50 rounded bg-yellow-300 px-3 py-1 font-bold text-black">)",
      WordsFor(translate::Language(ctx)).preview, "</p>");
  }
  const std::string srcset = look.srcset && !cover.empty() ? images::SrcSet(cover) : std::string();
  m.Child(tileCtx, components::ImageTileRef(cover, look.decorativeImages, srcset));
  m(R"(<div class="flex items-start justify-center pt-8 bg-black min-h-screen px-12">)");
  if (textLang.empty()) {
    m(R"(<section class="max-w-6xl w-full prose prose-invert text-justify">)");
  } else {
    m(R"(<section class="max-w-6xl w-full prose prose-invert text-justify" lang=")", Esc(textLang), R"(">)");
  }
  m.Child(ctx, html::RawRef(content.Content))("</section>");
  m("</div>");
  return m.Err();
}

}  // namespace

html::Component ContentPage(std::string_view imageBaseURL, page::Page content, components::Presentation look,
                            bool preview) {
  return [imageBaseURL, content = std::move(content), look, preview](const Context& ctx, html::Writer& w) -> Error {
    if (Error err = ctx.Err()) return err;
    return html::Buffered(w,
                          [&](html::Writer& buf) { return contentPage(ctx, buf, imageBaseURL, content, look, preview); });
  };
}

html::Component NotFound() {
  return [](const Context& ctx, html::Writer& w) -> Error {
    if (Error err = ctx.Err()) return err;
    html::TakeChildren(ctx);  // child content handed to the page is not shown
    const Words& words = WordsFor(translate::Language(ctx));
    const std::string home = "/" + translate::Path(ctx, {""});
    html::Markup m(w);
    m(R"(<div class="flex flex-col items-center justify-center gap-6 bg-black min-h-screen px-12">)");
    m(R"(<h1 class="text-3xl font-bold">)", words.notFound, "</h1>");
    m(R"(<a class="text-xl hover:underline" href=")", html::URL(home), R"(">)", words.toHome, "</a>");
    m("</div>");
    return m.Err();
  };
}

}  // namespace pages
