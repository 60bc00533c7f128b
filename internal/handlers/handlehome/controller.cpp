#include <algorithm>
#include <string>
#include <vector>

#include "internal/components/images/service.hpp"
#include "internal/components/page/preview.hpp"
#include "internal/components/page/resource.hpp"
#include "internal/components/translate/context.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "platform/text/text.hpp"
#include "web/layouts/render.hpp"
#include "web/pages/index.hpp"
#include "web/pages/page.hpp"
#include "web/pages/words.hpp"

namespace handlehome {

// The image service's card of the site, for the home pages and pages without a cover.
constexpr std::string_view kSiteCard = "/card";

std::vector<std::string> Handler::languagesOf(const std::vector<std::string>& langs) const {
  std::vector<std::string> codes;
  for (const std::string& l : langs) codes.push_back(textLanguage(l));
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

void Handler::share(layouts::Head& head, const std::string& coverUID, const std::string& coverETag) const {
  head.siteURL = siteURL;
  head.defaultLanguage = defaultLanguage;
  head.image = coverUID.empty() ? imageBaseURL + std::string(kSiteCard)
                                : images::CardAddress(imageBaseURL, coverUID, coverETag);
}

// The home page is described by what it shows: its pages' titles.
void Handler::share(layouts::Head& head, const std::vector<page::PageHeader>& pages) const {
  share(head, "", "");
  // The site's card is cut from the first tile's cover: its version names the card's.
  for (const page::PageHeader& p : pages) {
    if (p.CoverImageUID.empty()) continue;
    if (const std::string v = images::ImageVersion(p.CoverETag); !v.empty()) {
      head.image += "?" + std::string(images::kVersionParam) + "=" + v;
    }
    break;
  }
  for (const page::PageHeader& p : pages) {
    if (!head.description.empty()) head.description += " \u00B7 ";
    head.description += p.Title;
  }
}

// Every page service failure is a 500 with an empty body, a missing page too unless `look`
// gives it a page of its own; the headers that the wrappers set stay.
void Handler::home(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  auto [pageHeaders, err] = src->GetPages(r.ctx, translate::Language(r.ctx));
  if (err) {
    w.WriteHeader(500);
    return;
  }
  std::erase_if(pageHeaders, [](const page::PageHeader& h) { return h.Draft; });
  // An untranslated page is listed in every language, marked with the language of its text.
  if (look.languageLinks) {
    for (page::PageHeader& h : pageHeaders) h.Lang = textLanguage(h.Lang);
  }
  layouts::Head head = layouts::HomeHead(look);
  if (look.feeds) share(head, pageHeaders);
  layouts::Render(r.ctx, w, r, pages::Home(imageBaseURL, std::move(pageHeaders), look), std::move(head));
}

void Handler::page(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  const std::string uid(r.PathValue("uid"));
  auto [content, err] = src->GetPage(r.ctx, uid, translate::Language(r.ctx));
  if (look.notFoundPage && platform::Is(err, page::ErrNotFound)) return notFound(w, r);
  if (err) {
    w.WriteHeader(500);
    return;
  }
  const bool preview = content.Draft;
  if (preview) {
    const std::string token = platform::text::QueryValue(r.url->raw_query, "preview").value_or("");
    if (!page::PreviewAllowed(previewKey, uid, token)) return notFound(w, r);
    // The address is the draft's only lock: no cache keeps it, no search engine lists it.
    w.Header().Set("Cache-Control", "private, no-store");
    w.Header().Set("X-Robots-Tag", "noindex");
  }
  layouts::Head head = layouts::PageHead(look, content.Title, content.Description);
  if (look.feeds) {
    share(head, content.CoverImageUID, content.CoverETag);
    // A page's addresses are those of the languages it is written in; an untranslated page's
    // canonical one is that of its text's language.
    content.Lang = textLanguage(content.Lang);
    head.lang = content.Lang;
    head.languages = languagesOf(content.Languages);
  }
  layouts::Render(r.ctx, w, r, pages::ContentPage(imageBaseURL, std::move(content), look, preview), std::move(head));
}

void Handler::notFound(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  layouts::Head head = layouts::PageHead(look, std::string(pages::WordsFor(translate::Language(r.ctx)).notFound), "");
  if (look.feeds) share(head, "", "");
  layouts::Render(r.ctx, w, r, pages::NotFound(), std::move(head), 404);
}

}  // namespace handlehome
