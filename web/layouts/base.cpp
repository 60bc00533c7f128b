#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/translate/context.hpp"
#include "internal/templer/middleware.hpp"
#include "web/layouts/render.hpp"

namespace layouts {
namespace {

namespace html = platform::html;
using html::Esc;
using html::URL;
using platform::Error;
using platform::context::Context;

// Deployment settings, fixed at build time.
constexpr std::string_view siteDomain = SITE_DOMAIN;
constexpr std::string_view cdnBaseURL = CDN_BASE_URL;
constexpr std::string_view preloadPath = "/npm/htmx-ext-preload@2.1.2";
// htmx's own answer handling, but a 404 is swapped in too: a boosted click on a missing page
// shows the site's page that says so rather than nothing.
constexpr std::string_view htmxConfig =
    R"({"responseHandling":[{"code":"204","swap":false},{"code":"[23]..","swap":true},)"
    R"({"code":"404","swap":true,"error":false},{"code":"...","swap":false,"error":true}]})";
// The preload extension finds the links it preloads by a "preload" attribute alone, which HTML
// does not know; the owned markup says data-preload, and these lines give each such element the
// attribute the extension looks for: before htmx processes the document (its own listener for
// DOMContentLoaded comes later) and before it processes content it swaps in.
constexpr std::string_view preloadAttributes =
    R"(function p(r){for(const e of r.querySelectorAll("[data-preload]"))e.setAttribute("preload",e.dataset.preload)})"
    R"(document.addEventListener("DOMContentLoaded",()=>p(document));)"
    R"(document.addEventListener("htmx:beforeProcessNode",e=>p(e.target)))";
// The Subresource Integrity value of exactly the file at cdnBaseURL + preloadPath.
constexpr std::string_view preloadIntegrity = "sha384-PRIcY6hH1Y5784C76/Y8SqLyTanY9rnI3B8F3+hKZFNED55hsEqMJyqWhp95lgfk";

// "/" and the path: a link address.
std::string rooted(std::string_view path) {
  std::string link(1, '/');
  link.append(path);
  return link;
}

// The text split at every "/", empty pieces kept: "en/travel" gives en and travel, "" one empty.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// The locale a link preview shows a page in (Open Graph's language_TERRITORY).
std::string_view ogLocale(std::string_view code) {
  if (code == "de") return "de_CH";
  if (code == "en") return "en_GB";
  return code;
}

// The description, then every address absolute: the canonical one, the page in every language
// (in a fixed order, so that the same page gives the same bytes), the language's feed; then the
// share card.
void ownedHead(const Context& ctx, html::Markup& m, const Head& head, const std::string& lang,
               const std::vector<std::string>& requestPath) {
  std::vector<std::string> codes = head.languages.empty() ? translate::SupportedLanguages(ctx) : head.languages;
  std::sort(codes.begin(), codes.end());
  const std::string textLang = head.lang.empty() ? lang : head.lang;
  const auto address = [&](const std::string& code) {
    return head.siteURL + rooted(platform::http::EscapePath(translate::PathForLang(ctx, code, requestPath)));
  };
  const std::string canonical = address(textLang);
  if (!head.description.empty()) m(R"(<meta name="description" content=")", Esc(head.description), R"(">)");
  m(R"(<meta name="htmx-config" content=")", Esc(htmxConfig), R"(">)");
  m(R"(<link rel="canonical" href=")", URL(canonical), R"(">)");
  for (const std::string& code : codes) {
    m(R"(<link rel="alternate" hreflang=")", Esc(code), R"(" href=")", URL(address(code)), R"(">)");
  }
  // As the sitemap says: the page in the default language where it has one.
  const bool inDefault = std::find(codes.begin(), codes.end(), head.defaultLanguage) != codes.end();
  if (!codes.empty()) {
    const std::string fallback = inDefault ? head.defaultLanguage : codes.front();
    m(R"(<link rel="alternate" hreflang="x-default" href=")", URL(address(fallback)), R"(">)");
  }
  const std::string feed = head.siteURL + "/" + lang + "/feed.xml";
  m(R"(<link rel="alternate" type="application/atom+xml" title=")", siteDomain, R"(" href=")", URL(feed), R"(">)");
  m(R"(<meta property="og:type" content=")", head.article ? "article" : "website", R"(">)");
  m(R"(<meta property="og:site_name" content=")", siteDomain, R"(">)");
  m(R"(<meta property="og:title" content=")", Esc(head.title), R"(">)");
  if (!head.description.empty()) m(R"(<meta property="og:description" content=")", Esc(head.description), R"(">)");
  m(R"(<meta property="og:url" content=")", Esc(canonical), R"(">)");
  m(R"(<meta property="og:locale" content=")", Esc(ogLocale(textLang)), R"(">)");
  for (const std::string& code : codes) {
    if (code != textLang) m(R"(<meta property="og:locale:alternate" content=")", Esc(ogLocale(code)), R"(">)");
  }
  // Every share picture is a card of the image service: a JPEG cut to 1200 x 630, named by
  // the page's title for those who cannot see it.
  if (!head.image.empty()) {
    m(R"(<meta property="og:image" content=")", Esc(head.image), R"(">)");
    m(R"(<meta property="og:image:type" content="image/jpeg">)");
    m(R"(<meta property="og:image:width" content="1200"><meta property="og:image:height" content="630">)");
    m(R"(<meta property="og:image:alt" content=")", Esc(head.title), R"(">)");
  }
  m(R"(<meta name="twitter:card" content="summary_large_image">)");
}

Error document(const Context& ctx, html::Writer& w, const Head& head) {
  const html::Component children = html::TakeChildren(ctx);
  const std::string lang = translate::Language(ctx);
  const std::string siteLink = rooted(translate::Path(ctx, {""}));
  const std::vector<std::string> requestPath = splitPath(templer::Path(ctx));

  html::Markup m(w);
  m("<!doctype html>");
  m(R"(<html lang=")", Esc(lang), R"(">)");
  m("<head>");
  m(R"(<meta charset="UTF-8">)");
  m(R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)");
  m("<title>", Esc(head.title), "</title>");
  if (head.owned) ownedHead(ctx, m, head, lang, requestPath);
  m(R"(<link rel="icon" type="image/png" href="/favicon.png">)");
  m(R"(<link fetchpriority="high" href="/css/output.css" rel="stylesheet">)");
  // The owned pages' scripts wait for the document (deferred scripts run in document order: htmx
  // before its extension), and the extension comes from the site itself, so that a visitor's
  // browser asks no other host.
  if (head.owned) {
    m("<script>", preloadAttributes, "</script>");
    m(R"(<script defer fetchpriority="low" src="/js/htmx.min.js"></script>)");
    m(R"(<script defer src="/js/htmx-ext-preload.min.js"></script>)");
  } else {
    m(R"(<script fetchpriority="low" src="/js/htmx.min.js"></script>)");
    m(R"(<script src=")", Esc(cdnBaseURL), Esc(preloadPath), R"(" integrity=")", Esc(preloadIntegrity), R"(" crossorigin="anonymous"></script>)");
  }
  m("</head>");
  // The owned documents are valid HTML: htmx reads its attributes with a "data-" prefix too.
  if (head.owned) {
    m(R"(<body class="bg-black dark" data-hx-boost="true" data-hx-target="main" data-hx-ext="preload">)");
  } else {
    m(R"(<body class="bg-black dark" hx-boost="true" hx-target="main" hx-ext="preload">)");
  }
  m(R"(<header class="fixed z-50 mix-blend-difference p-1 w-full flex justify-between items-start">)");
  m(R"(<a class="text-white text-2xl" href=")", URL(siteLink), R"(">)", siteDomain, "</a>");
  m(R"(<nav class="flex gap-2 p-2">)");
  for (const std::string& code : translate::SupportedLanguages(ctx)) {
    // The owned pages' folder names may need percent-encoding; the placeholder's links stay as written.
    std::string link = rooted(translate::PathForLang(ctx, code, requestPath));
    if (head.owned) link = platform::http::EscapePath(link);
    m(R"(<a href=")", URL(link), R"(" hreflang=")", Esc(code), R"(" data-no-translate class="text-white hover:underline uppercase">)", Esc(code), "</a>");
  }
  m("</nav>");
  m("</header>");
  m(R"(<main class="text-white">)").Child(ctx, children)("</main>");
  m("</body>");
  m("</html>");
  return m.Err();
}

}  // namespace

Head HomeHead(components::Presentation look) {
  if (!look.ownedHead) return Head{};
  return Head{std::string(siteDomain), true, ""};
}

Head PageHead(components::Presentation look, std::string title, std::string description) {
  if (!look.ownedHead) return Head{};
  Head head{std::move(title), true, std::move(description)};
  head.article = true;
  return head;
}

html::Component Base(Head head) {
  return [head = std::move(head)](const Context& ctx, html::Writer& w) -> Error {
    if (Error err = ctx.Err()) return err;
    return html::Buffered(w, [&](html::Writer& buf) { return document(ctx, buf, head); });
  };
}

html::Component Base(std::string title) {
  Head head;
  head.title = std::move(title);
  return Base(std::move(head));
}

}  // namespace layouts
