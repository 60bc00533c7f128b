#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/page/page.hpp"
#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/http/http.hpp"
#include "platform/router/router.hpp"
#include "web/components/presentation.hpp"
#include "web/layouts/render.hpp"

namespace handlehome {

// The two page handlers over one page source, set at construction and only read afterwards.
class Handler {
 public:
  Handler(std::shared_ptr<const page::Source> src, std::string imageBaseURL,
          components::Presentation look = components::kPlaceholder, std::string siteURL = "",
          std::string previewKey = "", std::string defaultLanguage = "de")
      : src(std::move(src)),
        imageBaseURL(std::move(imageBaseURL)),
        look(look),
        siteURL(std::move(siteURL)),
        previewKey(std::move(previewKey)),
        defaultLanguage(std::move(defaultLanguage)) {}

  // The root of a language: one tile per page.
  void home(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // One page, named by the path value "uid". A draft is shown only through its preview
  // address ("?preview=TOKEN"), and then to nobody's cache.
  void page(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // The Atom feed of the request's language: its dated, published pages, newest first.
  void feed(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Every published page and both home pages in every one of `languages` (sorted), each with
  // its alternates; x-default names the page in `defaultLanguage` where it has one.
  void sitemap(platform::http::ResponseWriter& w, platform::http::Request& r,
               const std::vector<std::string>& languages, const std::string& defaultLanguage) const;
  // The answer for a page that is not there (or a draft without its token): 404 in the
  // site's layout, in the request's language.
  void notFound(platform::http::ResponseWriter& w, platform::http::Request& r) const;

  std::shared_ptr<const page::Source> src;
  std::string imageBaseURL;  // the image service that the pages' images come from
  // The head's share card and absolute addresses, for a page and for the home page.
  void share(layouts::Head& head, const std::string& coverUID, const std::string& coverETag) const;
  void share(layouts::Head& head, const std::vector<page::PageHeader>& pages) const;

  components::Presentation look;  // how the pages and the document's head show them
  std::string siteURL;  // the site's scheme and host, which absolute addresses begin with
  std::string previewKey;  // the key of the drafts' preview tokens; empty: no previews
  // The site's default language, the language of a page's default content file (index.md).
  std::string defaultLanguage;
  // The language of a page's text, of its Lang as the page service gives it.
  std::string textLanguage(const std::string& lang) const { return lang.empty() ? defaultLanguage : lang; }
  // The languages a page has, sorted, of its Languages as the page service gives them.
  std::vector<std::string> languagesOf(const std::vector<std::string>& langs) const;
};

// Makes the Handler over `srv`, whose pages show images of `imageBaseURL` as `look` says and
// whose drafts open with the preview tokens of `previewKey`, and registers "GET /{$}" (home)
// and "GET /{uid}" (page) on `mux`, in that order, and "GET /feed.xml" where `look` has feeds.
// The error is the first that registering gives; the Handler is null then.
std::pair<std::shared_ptr<Handler>, platform::Error> New(platform::router::Mux& mux,
                                                         std::shared_ptr<const page::Source> srv,
                                                         std::string imageBaseURL,
                                                         components::Presentation look = components::kPlaceholder,
                                                         std::string siteURL = "", std::string previewKey = "",
                                                         std::string defaultLanguage = "de");

}  // namespace handlehome
