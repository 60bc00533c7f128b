#include "web/pages/index.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "internal/components/images/service.hpp"
#include "internal/components/translate/context.hpp"
#include "platform/http/http.hpp"
#include "web/components/imagetile.hpp"

namespace pages {
namespace {

namespace html = platform::html;
using html::Esc;
using html::URL;
using platform::Error;
using platform::context::Context;

constexpr std::string_view siteDomain = SITE_DOMAIN;

// The child of each tile. No cancellation test: its tile made one.
// A page written in another language than the home page's (`textLang`, else empty) says so:
// its title is marked as that language's text, and the tile shows the language's code.
// `valid`: the preload extension's attribute in its data- form, which HTML allows (the document's
// own script gives the extension the form it looks for).
html::Component tileLink(std::string_view href, std::string_view title, std::string_view textLang, bool valid) {
  return [href, title, textLang, valid](const Context&, html::Writer& w) {
    html::Markup m(w);
    m(R"(<a class="flex items-center justify-center h-full " href=")", URL(href),
      valid ? R"(" data-preload="mouseover">)" : R"(" preload="mouseover">)");
    if (textLang.empty()) {
      m(R"(<h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg">)", Esc(title), "</h2>");
    } else {
      m(R"(<h2 class="text-3xl font-bold text-white hover:underline text-shadow-lg" lang=")", Esc(textLang), R"(">)",
        Esc(title), "</h2>");
      m(R"(<span class="ml-3 rounded border border-white px-1 text-sm uppercase text-white">)", Esc(textLang), "</span>");
    }
    m("</a>");
    return m.Err();
  };
}

Error home(const Context& ctx, html::Writer& w, std::string_view imageBaseURL,
           const std::vector<page::PageHeader>& pages, components::Presentation look) {
  html::TakeChildren(ctx);  // child content handed to the home page is not shown
  // One address and one link text per render, reused by every tile.
  std::string src, href, srcset;
  // A link in the page's language keeps a visitor who chose it in it: /en/travel. The language
  // is read once, not through the path builder per tile, which logs each call.
  std::string prefix = "/", lang;
  if (look.languageLinks) {
    lang = translate::Language(ctx);
    if (!lang.empty()) prefix.append(lang).append(1, '/');
  }
  // The tiles' titles are the document's h2s; the site's name is its h1, for readers of the
  // page's outline only, as the header shows it already.
  if (look.pageHeading) {
    html::Markup m(w);
    m(R"(<h1 class="sr-only">)", siteDomain, "</h1>");
    if (Error err = m.Err()) return err;
  }
  Context tileCtx = ctx;
  for (const page::PageHeader& p : pages) {
    // A folder's name is one path segment of the address, percent-encoded where it must be.
    href.assign(prefix).append(look.languageLinks ? platform::http::EscapePathSegment(p.UID) : p.UID);
    if (p.CoverImageUID.empty() && look.ownCover) {
      src.clear();  // a text-only page: its title on a plain ground
    } else if (look.versionedImages) {
      src = images::Address(imageBaseURL, p.CoverImageUID, p.CoverETag);
    } else {
      src.assign(imageBaseURL).append(1, '/').append(p.CoverImageUID);
    }
    srcset.clear();
    if (look.srcset && !src.empty()) srcset = images::SrcSet(src);
    const bool other = look.languageLinks && !p.Lang.empty() && p.Lang != lang;
    const std::string_view textLang = other ? std::string_view(p.Lang) : std::string_view();
    tileCtx = html::WithChildren(tileCtx, tileLink(href, p.Title, textLang, look.ownedHead));
    if (Error err = components::ImageTileRef(src, look.decorativeImages, srcset).Render(tileCtx, w)) return err;
  }
  return Error();
}

}  // namespace

html::Component Home(std::string_view imageBaseURL, std::vector<page::PageHeader> pages,
                     components::Presentation look) {
  return [imageBaseURL, pages = std::move(pages), look](const Context& ctx, html::Writer& w) -> Error {
    if (Error err = ctx.Err()) return err;
    return html::Buffered(w, [&](html::Writer& buf) { return home(ctx, buf, imageBaseURL, pages, look); });
  };
}

}  // namespace pages
