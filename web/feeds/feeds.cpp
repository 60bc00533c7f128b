#include "web/feeds/feeds.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace feeds {
namespace {

namespace text = platform::text;

void element(std::string& out, std::string_view name, std::string_view value) {
  out.append("<").append(name).append(">");
  text::AppendEscapedXML(out, value);
  out.append("</").append(name).append(">");
}

void attribute(std::string& out, std::string_view name, std::string_view value) {
  out.append(" ").append(name).append("=\"");
  text::AppendEscapedXML(out, value);
  out.append("\"");
}

}  // namespace

std::string Sitemap(const std::vector<Location>& locations) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n"
                    R"(<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9" xmlns:xhtml="http://www.w3.org/1999/xhtml">)"
                    "\n";
  for (const Location& l : locations) {
    out.append("<url>");
    element(out, "loc", l.loc);
    if (l.lastmod) element(out, "lastmod", text::RFC3339(*l.lastmod));
    for (const Alternate& a : l.alternates) {
      out.append(R"(<xhtml:link rel="alternate")");
      attribute(out, "hreflang", a.hreflang);
      attribute(out, "href", a.href);
      out.append("/>");
    }
    out.append("</url>\n");
  }
  out.append("</urlset>\n");
  return out;
}

std::string Atom(const Feed& feed) {
  Time updated = feed.updated.value_or(Time{});
  for (const Entry& e : feed.entries) updated = std::max(updated, e.updated);
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    "\n"
                    R"(<feed xmlns="http://www.w3.org/2005/Atom")";
  attribute(out, "xml:lang", feed.lang);
  out.append(">\n");
  element(out, "title", feed.title);
  element(out, "id", feed.self);
  element(out, "updated", text::RFC3339(updated));
  out.append(R"(<link rel="self" type="application/atom+xml")");
  attribute(out, "href", feed.self);
  out.append("/>");
  out.append(R"(<link rel="alternate" type="text/html")");
  attribute(out, "href", feed.home);
  out.append("/>");
  // RFC 4287 4.1.1: a feed without an author needs one in every entry; the site is its author.
  out.append("<author>");
  element(out, "name", feed.title);
  out.append("</author>\n");
  for (const Entry& e : feed.entries) {
    out.append("<entry>");
    element(out, "title", e.title);
    out.append(R"(<link rel="alternate" type="text/html")");
    attribute(out, "href", e.href);
    out.append("/>");
    element(out, "id", e.href);
    element(out, "updated", text::RFC3339(e.updated));
    if (e.published) element(out, "published", text::RFC3339(*e.published));
    if (!e.summary.empty()) element(out, "summary", e.summary);
    if (!e.image.empty()) {
      out.append(R"(<link rel="enclosure" type="image/jpeg")");
      attribute(out, "href", e.image);
      out.append("/>");
    }
    out.append("</entry>\n");
  }
  out.append("</feed>\n");
  return out;
}

}  // namespace feeds
