#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/html/component.hpp"
#include "platform/http/http.hpp"
#include "web/components/presentation.hpp"

namespace layouts {

// What the document's head says. The default is the placeholder site's head, the title "hello"
// on every page.
struct Head {
  std::string title = "hello";
  // The pages as their owner writes them: the head adds the description (when there is one)
  // and the page's address in every language, and its scripts wait for the document (defer),
  // so that a slow CDN never holds back the first paint.
  bool owned = false;
  std::string description;
  // Owned heads also tell search engines, feed readers and link previews about the page: its
  // canonical address and its alternates in every language, its language's feed and a share
  // card, all as absolute addresses that begin with `siteURL`, the site's scheme and host.
  std::string siteURL = {};
  std::string image = {};  // the share card's absolute address
  bool article = false;    // a content page rather than a home page
  // The page's languages, sorted; empty: every supported one. Its alternates name these alone.
  std::vector<std::string> languages = {};
  // The language of the page's text; empty: the request's. Its canonical address and its
  // locale are that language's.
  std::string lang = {};
  std::string defaultLanguage = {};  // x-default names the page in it where it has it
};

// The head of the home page and of a content page as `look` has them: the placeholder site's
// head, or the owned head titled with the site's domain or the page's title.
Head HomeHead(components::Presentation look);
Head PageHead(components::Presentation look, std::string title, std::string description);

// What Render's answer depends on besides its path and content: the Vary field it sends, and
// the request's choices on the fields it names (full document or partial, and the coding), as
// one text. A cache keeps one copy per path and variant.
inline constexpr std::string_view kVary = "HX-Request, Accept-Encoding";
std::string Variant(const platform::http::Request& r);

// The coding a page or document goes out in for `r`: brotli, gzip or "identity".
std::string_view Coding(const platform::http::Request& r);

// Sends what `next` answers in the coding of Coding, with "Vary: Accept-Encoding": for a
// document that a cache keeps in every coding, compressed once per change (the sitemap and
// the feeds). An entity tag of `next`'s names the plain bytes, so an encoded answer carries it
// weak.
platform::http::Handler Compressed(platform::http::Handler next);

// Answers with `component` and `status`: alone for an htmx request ("HX-Request: true"),
// otherwise inside the full document with `head`. Prints the trace line first; a render error
// is logged, never answered.
void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, platform::html::Component component, Head head = {}, int status = 200);

// The site's HTML document, with the child content from the children slot inside `main`.
platform::html::Component Base(Head head);
platform::html::Component Base(std::string title);

}  // namespace layouts
