#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The site's documents for machines: the sitemap (sitemaps.org 0.9, with the language
// alternates of each address) and the Atom feeds (RFC 4287). Plain values in, the XML out.
namespace feeds {

using Time = std::chrono::sys_seconds;

struct Alternate {
  std::string hreflang;  // "de", "en", "x-default"
  std::string href;      // absolute
};

// One address of the sitemap.
struct Location {
  std::string loc;  // absolute
  std::optional<Time> lastmod;
  std::vector<Alternate> alternates;
};

std::string Sitemap(const std::vector<Location>& locations);

struct Entry {
  std::string title;
  std::string href;  // absolute; also the entry's id
  Time updated;
  std::optional<Time> published;
  std::string summary;
  std::string image;  // absolute address of a JPEG picture; empty for none
};

struct Feed {
  std::string title;
  std::string lang;  // the language of its text, "de"
  std::string self;  // the feed's own absolute address; also its id
  std::string home;  // the page the feed follows
  std::vector<Entry> entries;  // in the order to show, newest first
  // When the feed last changed: at least its newest entry's updated time. Without it and
  // without entries, the Unix epoch.
  std::optional<Time> updated = {};
};

// The feed's updated time is `updated`, or its newest entry's when that is later, so that the
// same pages give the same bytes.
std::string Atom(const Feed& feed);

}  // namespace feeds
