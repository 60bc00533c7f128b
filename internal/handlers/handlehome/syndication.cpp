#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/components/images/service.hpp"
#include "internal/components/translate/context.hpp"
#include "internal/handlers/handlehome/resource.hpp"
#include "platform/text/text.hpp"
#include "web/feeds/feeds.hpp"

namespace handlehome {
namespace {

constexpr std::string_view siteDomain = SITE_DOMAIN;

// When a page last changed: its front matter's "updated" when it gives one, else its date or
// its content file's last modification, whichever is later (a file copied without its time is
// re-dated by the copy; "updated" is the owner's word against that).
std::optional<feeds::Time> lastModified(const page::PageHeader& p) {
  if (const auto updated = platform::text::ParseDay(p.Updated)) return updated;
  const std::optional<feeds::Time> day = platform::text::ParseDay(p.Date);
  const std::optional<feeds::Time> file = platform::text::ParseHTTPDate(p.Modified);
  if (day && file) return std::max(*day, *file);
  return day ? day : file;
}

std::vector<page::PageHeader> published(std::vector<page::PageHeader> pages) {
  std::erase_if(pages, [](const page::PageHeader& p) { return p.Draft; });
  return pages;
}

// A strong entity tag of the bytes themselves: the same pages give the same document, in every
// replica of one build. The standard library's hash, unseeded, keeps request threads free of a
// crypto library's per-thread state for what needs no secrecy.
std::string tagOf(std::string_view body) {
  const std::uint64_t h = std::hash<std::string_view>{}(body);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
  return "\"" + platform::text::Hex(bytes, 8) + std::to_string(body.size()) + "\"";
}

// The document, or 304 when the client holds it already, so that a feed reader's poll of an
// unchanged feed moves no body.
void answer(platform::http::ResponseWriter& w, const platform::http::Request& r, std::string_view type,
            const std::string& body, std::optional<feeds::Time> modified) {
  const std::string etag = tagOf(body);
  platform::http::Headers& h = w.Header();
  h.Set("ETag", etag);
  if (modified) h.Set("Last-Modified", platform::text::FormatHTTPDate(*modified));
  // RFC 9110 13.2.2: If-None-Match decides when present; If-Modified-Since only without it.
  bool unchanged = false;
  if (const std::string_view inm = r.header->Get("If-None-Match"); r.header->Has("If-None-Match")) {
    unchanged = platform::http::NoneMatch(inm, etag);
  } else if (const auto since = platform::text::ParseHTTPDate(r.header->Get("If-Modified-Since")); since && modified) {
    unchanged = *modified <= *since;
  }
  if (unchanged) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", type);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

std::optional<feeds::Time> later(std::optional<feeds::Time> a, std::optional<feeds::Time> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

}  // namespace

void Handler::feed(platform::http::ResponseWriter& w, platform::http::Request& r) const {
  const std::string lang = translate::Language(r.ctx);
  auto [headers, err] = src->GetPages(r.ctx, lang);
  if (err) {
    w.WriteHeader(500);
    return;
  }
  std::vector<page::PageHeader> pages = published(std::move(headers));
  // A feed holds the pages written in its language: an untranslated page is in its own language's.
  std::erase_if(pages, [&](const page::PageHeader& p) { return textLanguage(p.Lang) != lang; });
  // Without a dated page the feed changed when its language's newest page did.
  std::optional<feeds::Time> changed;
  for (const page::PageHeader& p : pages) changed = later(changed, lastModified(p));
  std::erase_if(pages, [&](const page::PageHeader& p) { return !platform::text::ParseDay(p.Date); });
  // Newest first; pages of one day keep the listing's order.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const page::PageHeader& a, const page::PageHeader& b) { return a.Date > b.Date; });

  const std::string home = siteURL + "/" + lang;
  feeds::Feed feed{std::string(siteDomain), lang, home + "/feed.xml", home, {}, changed};
  for (const page::PageHeader& p : pages) {
    feeds::Entry e{p.Title, home + "/" + platform::http::EscapePathSegment(p.UID), *lastModified(p), platform::text::ParseDay(p.Date), p.Description, ""};
    if (!p.CoverImageUID.empty()) e.image = images::CardAddress(imageBaseURL, p.CoverImageUID, p.CoverETag);
    feed.entries.push_back(std::move(e));
  }
  for (const feeds::Entry& e : feed.entries) feed.updated = later(feed.updated, e.updated);
  answer(w, r, "application/atom+xml; charset=utf-8", feeds::Atom(feed), feed.updated);
}

void Handler::sitemap(platform::http::ResponseWriter& w, platform::http::Request& r,
                      const std::vector<std::string>& languages, const std::string& defaultLanguage) const {
  // Per page folder, its header in every language in which it is published.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, page::PageHeader>> byUID;
  std::map<std::string, std::optional<feeds::Time>> homeChanged;
  for (const std::string& lang : languages) {
    auto [headers, err] = src->GetPages(r.ctx, lang);
    if (err) {
      w.WriteHeader(500);
      return;
    }
    homeChanged.emplace(lang, std::nullopt);
    for (page::PageHeader& p : published(std::move(headers))) {
      // An untranslated page has no address of its own in another language.
      if (textLanguage(p.Lang) != lang) continue;
      // A home page changes with its newest page.
      std::optional<feeds::Time>& home = homeChanged[lang];
      if (const auto t = lastModified(p); t && (!home || *t > *home)) home = t;
      auto& inLanguages = byUID[p.UID];
      if (inLanguages.empty()) order.push_back(p.UID);
      inLanguages.emplace(lang, std::move(p));
    }
  }

  // One address per page and language, each naming all of the page's addresses.
  const auto locations = [&](const std::string& path, const std::vector<std::string>& in,
                             const std::map<std::string, std::optional<feeds::Time>>& changed) {
    std::vector<feeds::Alternate> alternates;
    for (const std::string& lang : in) alternates.push_back({lang, siteURL + "/" + lang + path});
    const std::string fallback = std::count(in.begin(), in.end(), defaultLanguage) ? defaultLanguage : in.front();
    alternates.push_back({"x-default", siteURL + "/" + fallback + path});
    std::vector<feeds::Location> out;
    for (const std::string& lang : in) out.push_back({siteURL + "/" + lang + path, changed.at(lang), alternates});
    return out;
  };
  std::vector<feeds::Location> all = locations("", languages, homeChanged);
  for (const std::string& uid : order) {
    std::vector<std::string> in;
    std::map<std::string, std::optional<feeds::Time>> changed;
    for (const auto& [lang, p] : byUID[uid]) {
      in.push_back(lang);
      changed[lang] = lastModified(p);
    }
    for (feeds::Location& l : locations("/" + platform::http::EscapePathSegment(uid), in, changed)) {
      all.push_back(std::move(l));
    }
  }
  std::optional<feeds::Time> changed;
  for (const feeds::Location& l : all) changed = later(changed, l.lastmod);
  answer(w, r, "application/xml; charset=utf-8", feeds::Sitemap(all), changed);
}

}  // namespace handlehome
