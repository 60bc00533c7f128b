#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/components/content/content.hpp"
#include "internal/components/images/uid.hpp"
#include "internal/components/page/folder.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/frontmatter/frontmatter.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace page {

namespace {

constexpr std::string_view kLorem =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate veli"
    "t esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id est laborum. Curabitur pretium tincidunt lacus, nulla gravida orci a odio, nullam varius turpis et commodo pharetra. Integer in mauris eu nibh.";

std::string P() { return "<p>" + std::string(kLorem) + "</p>"; }

// The fixed fragment every page shows for now.
std::string PlaceholderContent(std::string_view imageBaseURL) {
  const auto Img = [imageBaseURL](std::string_view size) {
    return "<img fetchpriority=\"low\" loading=\"lazy\" src=\"" + std::string(imageBaseURL) + std::string(size) +
           "\">";
  };
  const std::vector<std::string> parts = {
      "<h1>LOL</h1>", P(), Img("/500/1000"), "<h2>LOL</h2>", P(), Img("/600/500"), P(), "<h3>LOL</h3>", P(),
      "<h2>LOL</h2>", P(), Img("/601/500"),  P(),            "<h2>LOL</h2>", P(), Img("/500/500"), P(),
  };
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "\n\t";
    out += part;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    name.remove_prefix(dot + 1);
  }
}

std::string HeaderText(const PageHeader& h) { return "{" + h.UID + " " + h.Title + " " + h.CoverImageUID + "}"; }

// The keys of the front matter that a page reads; every other key is left alone.
platform::Error readFrontMatter(const platform::frontmatter::Fields& fields, PageHeader& h) {
  using platform::frontmatter::ErrMalformed;
  for (const char* key : {"date", "draft", "weight", "description"}) {
    const auto it = fields.find(key);
    if (it != fields.end() && !it->second) return platform::Wrap(ErrMalformed, std::string(key) + ": not a single value");
  }
  const auto value = [&](std::string_view key) -> std::string_view {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string_view() : platform::text::TrimOWS(*it->second);
  };
  if (const std::string_view date = value("date"); !date.empty()) {
    if (!platform::text::ParseDay(date)) return platform::Wrap(ErrMalformed, "date: not a date written YYYY-MM-DD");
    h.Date = date;
  }
  // YAML's core schema spells a boolean in these three ways.
  if (const std::string_view draft = value("draft"); draft == "true" || draft == "True" || draft == "TRUE") {
    h.Draft = true;
  } else if (!draft.empty() && draft != "false" && draft != "False" && draft != "FALSE") {
    return platform::Wrap(ErrMalformed, "draft: not true or false");
  }
  if (std::string_view weight = value("weight"); !weight.empty()) {
    if (weight.front() == '+') weight.remove_prefix(1);
    std::int64_t n = 0;
    const char* end = weight.data() + weight.size();
    auto [ptr, ec] = std::from_chars(weight.data(), end, n);
    if (ec != std::errc() || ptr != end) return platform::Wrap(ErrMalformed, "weight: not a whole number");
    h.Weight = n;
  }
  h.Description = value("description");
  return platform::Error();
}

}  // namespace

Service::Service(std::shared_ptr<platform::webdav::Store> fs, std::string_view imageBaseURL, int concurrency,
                 ContentMode mode)
    : fs(std::move(fs)),
      imageBaseURL(imageBaseURL),
      mode(mode),
      placeholder(PlaceholderContent(imageBaseURL)),
      concurrency(concurrency) {}

namespace folder {

platform::Error ListingFailure(platform::Error err) {
  if (err.Code() == 404) return ErrNotFound;
  return err;
}

std::string EntryText(const platform::webdav::FileInfo* e) { return e ? e->String() : "<nil>"; }

platform::Error NoContentFile(std::string_view uid) {
  return platform::Wrap(ErrMalFormedInput, "no content file in " + std::string(uid));
}

std::pair<Parsed, platform::Error> FromContent(std::string_view uid, std::string_view text,
                                               const platform::webdav::FileInfo& content,
                                               const platform::webdav::FileInfo* coverImage, ContentMode mode) {
  Parsed parsed;
  PageHeader& header = parsed.header;
  const bool markdown = mode == ContentMode::kMarkdown;
  if (markdown) {
    if (const auto parts = platform::frontmatter::Cut(text); parts.found) {
      // A refused block is shown as text before the body: the title still comes after it.
      parsed.body = parts.block.size();
      auto [fields, err] = platform::frontmatter::Parse(parts.yaml);
      if (!err) err = readFrontMatter(fields, header);
      if (err) {
        header = PageHeader{};
        parsed.frontMatter = std::move(err);
      }
    }
  }
  std::string title;
  if (!matchTitle(text.substr(parsed.body), title)) {
    return {{}, platform::Wrap(ErrMalFormedInput, "no matches for title")};
  }
  // A content file with CR LF line ends: the title match ends at the line feed.
  if (markdown && title.ends_with('\r')) title.pop_back();
  if (coverImage == nullptr) return {{}, platform::Wrap(ErrMalFormedInput, "no cover image in " + std::string(uid))};

  header.UID = uid;
  header.Title = std::move(title);
  if (markdown) {
    header.Modified = content.modified;
    header.CoverETag = coverImage->etag;
  }
  auto [id, ierr] = images::UIDFromPath(coverImage->path);
  if (!ierr) header.CoverImageUID = std::move(id);
  return {std::move(parsed), ierr};
}

void Describe(PageHeader& header, std::string_view body) {
  if (header.Description.empty()) header.Description = describe(body);
}

}  // namespace folder

FolderFiles chooseFiles(const std::vector<platform::webdav::FileInfo>& entries, std::string_view lang) {
  FolderFiles chosen;
  for (const auto& e : entries) {
    if (e.content_type.size() >= 6 && e.content_type.compare(0, 6, "image/") == 0) chosen.cover = &e;
    const auto parts = Split(e.name);
    // A default content file never replaces a language content file; the last language file wins.
    if (chosen.content == nullptr && parts.size() == 2 && parts[1] == "md") chosen.content = &e;
    if (parts.size() == 3 && parts[1] == lang && parts[2] == "md") chosen.content = &e;
  }
  return chosen;
}

std::pair<PageHeader, platform::Error> Service::getPageHeaders(const platform::context::Context&,
                                                               std::string_view uid, std::string_view lang) const {
  auto [read, err] = readFolder(uid, lang);
  if (!err && mode == ContentMode::kMarkdown) folder::Describe(read.header, std::string_view(read.text).substr(read.body));
  return {std::move(read.header), err};
}

std::pair<PageHeader, platform::Error> Service::listed(std::string_view uid, std::string_view text,
                                                       const platform::webdav::FileInfo& content,
                                                       const platform::webdav::FileInfo* cover) const {
  auto [parsed, err] = folder::FromContent(uid, text, content, cover, mode);
  if (parsed.frontMatter) noteFrontMatter(content.path, text, parsed.frontMatter);
  if (!err && mode == ContentMode::kMarkdown) folder::Describe(parsed.header, text.substr(parsed.body));
  return {std::move(parsed.header), err};
}

bool Service::firstTime(std::string_view what, std::string_view path, std::string_view text) const {
  std::string key(what);
  key.append(1, '\0').append(path).append(1, '\0').append(text);
  const std::size_t id = std::hash<std::string>{}(key);
  std::lock_guard lock(notedMu);
  // A bound on what edits over a long run can add; a fault seen again after it is logged again.
  if (noted.size() >= 4096) noted.clear();
  return noted.insert(id).second;
}

void Service::noteFrontMatter(std::string_view path, std::string_view text, const platform::Error& err) const {
  if (firstTime("front matter", path, text)) platform::log::Error("invalid front matter", "path", path, "err", err);
}

void Service::noteFolderFault(std::string_view uid, std::string_view tag, const platform::Error& err) const {
  if (firstTime("folder", uid, std::string(tag) + '\0' + err.Text())) {
    platform::log::Error("could not open path", "path", uid, "err", err);
  }
}

std::pair<PageFolder, platform::Error> Service::readFolder(std::string_view uid, std::string_view lang) const {
  auto [entries, err] = fs->ReadDir("/" + std::string(uid) + "/");
  if (err) return {{}, folder::ListingFailure(err)};

  const FolderFiles chosen = chooseFiles(entries, lang);
  const platform::webdav::FileInfo* coverImage = chosen.cover;
  const platform::webdav::FileInfo* contentMD = chosen.content;
  platform::log::Debug("loaded page infos", "cover", folder::EntryText(coverImage), "content",
                       folder::EntryText(contentMD));

  if (contentMD == nullptr) return {{}, folder::NoContentFile(uid)};
  auto [text, rerr] = fs->Read(contentMD->path);
  if (rerr) return {{}, rerr};
  auto [parsed, herr] = folder::FromContent(uid, text, *contentMD, coverImage, mode);
  if (parsed.frontMatter) noteFrontMatter(contentMD->path, text, parsed.frontMatter);
  const bool shown = static_cast<bool>(parsed.frontMatter);
  PageFolder read{std::move(parsed.header), std::move(text), parsed.body, shown};
  if (mode == ContentMode::kMarkdown) {
    for (const platform::webdav::FileInfo& e : entries) {
      if (e.content_type.starts_with("image/") && !e.etag.empty()) read.pictures.emplace(e.path, e.etag);
    }
  }
  return {std::move(read), herr};
}

std::pair<std::vector<PageHeader>, platform::Error> Service::GetPages(const platform::context::Context& ctx,
                                                                     std::string_view lang) const {
  auto pages = concurrency > 1 ? getPagesAtOnce(ctx, lang) : getPagesInTurn(ctx, lang);
  if (mode == ContentMode::kMarkdown) homeOrder(pages.first);
  return pages;
}

void homeOrder(std::vector<PageHeader>& pages) {
  // Stable: pages alike in weight and date keep the listing's order.
  std::stable_sort(pages.begin(), pages.end(), [](const PageHeader& a, const PageHeader& b) {
    if (a.Weight.has_value() != b.Weight.has_value()) return a.Weight.has_value();
    if (a.Weight != b.Weight) return *a.Weight < *b.Weight;
    if (a.Date.empty() != b.Date.empty()) return !a.Date.empty();
    return a.Date > b.Date;  // YYYY-MM-DD sorts as text
  });
}

std::pair<std::vector<PageHeader>, platform::Error> Service::getPagesInTurn(const platform::context::Context& ctx,
                                                                           std::string_view lang) const {
  auto [entries, err] = fs->ReadDir("/");
  if (err) return {{}, err};
  std::vector<PageHeader> headers;
  // One folder after another: a page listing never floods the content server.
  for (const auto& e : entries) {
    if (!content::IsPageFolder(e.name)) continue;
    // A client that left needs no more reads.
    if (platform::Error gone = ctx.Err()) return {{}, gone};
    auto [header, herr] = getPageHeaders(ctx, e.name, lang);
    if (herr) {
      noteFolderFault(e.name, e.etag, herr);
      continue;
    }
    headers.push_back(std::move(header));
  }
  return {std::move(headers), {}};
}

std::pair<Page, platform::Error> Service::GetPage(const platform::context::Context&, std::string_view uid,
                                                 std::string_view lang) const {
  auto [read, err] = readFolder(uid, lang);
  platform::log::Debug("got page", "page", HeaderText(read.header), "err", err);
  if (mode == ContentMode::kMarkdown) {
    if (!err) return markdownPage(std::move(read));
    Page failed;
    failed.UID = uid;
    return {std::move(failed), err};
  }
  return {Page{std::string(uid), "This is my page Title", "uid", placeholder}, err};
}

}  // namespace page
