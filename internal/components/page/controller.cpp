#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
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
const std::vector<std::string_view> kFrontMatterKeys = {"date", "updated", "draft", "weight", "description", "title"};

platform::Error readFrontMatter(const platform::frontmatter::Fields& fields, PageHeader& h) {
  using platform::frontmatter::ErrMalformed;
  for (const std::string_view key : kFrontMatterKeys) {
    const auto it = fields.find(key);
    if (it != fields.end() && !it->second) {
      return platform::Wrap(ErrMalformed, std::string(key) + ": not a single value");
    }
  }
  const auto value = [&](std::string_view key) -> std::string_view {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string_view() : platform::text::TrimOWS(*it->second);
  };
  // A year before 1000 is no year a page was written in: a typo, refused like 2026-02-30.
  const auto day = [](std::string_view d) { return !d.starts_with('0') && platform::text::ParseDay(d); };
  if (const std::string_view date = value("date"); !date.empty()) {
    if (!day(date)) return platform::Wrap(ErrMalformed, "date: not a date written YYYY-MM-DD");
    h.Date = date;
  }
  if (const std::string_view updated = value("updated"); !updated.empty()) {
    if (!day(updated)) return platform::Wrap(ErrMalformed, "updated: not a date written YYYY-MM-DD");
    h.Updated = updated;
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
  // A quoted YAML value may hold any character ("\0"): what no document may hold is replaced.
  h.Description = value("description");
  platform::text::ReplaceInvalidText(h.Description);
  h.Title = value("title");
  platform::text::ReplaceInvalidText(h.Title);
  return platform::Error();
}

// Whether a refused front matter still says "draft" with anything but false: a typo in the
// value, or a mistake elsewhere in the block, must never publish a draft. `fields` are the
// block's when it parsed; otherwise its top-level lines are read for a key "draft".
bool keepsDraft(const platform::frontmatter::Fields& fields, bool parsed, std::string_view yaml) {
  const auto isFalse = [](std::string_view v) { return v.empty() || v == "false" || v == "False" || v == "FALSE"; };
  if (parsed) {
    const auto it = fields.find("draft");
    return it != fields.end() && (!it->second || !isFalse(platform::text::TrimOWS(*it->second)));
  }
  for (std::string_view rest = yaml; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.starts_with("draft")) continue;
    line = platform::text::TrimOWS(line.substr(5));
    if (!line.starts_with(':')) continue;
    std::string_view v = line.substr(1);
    v = platform::text::TrimOWS(v.substr(0, v.find(" #")));
    if (v.ends_with('\r')) v.remove_suffix(1);
    if (!isFalse(platform::text::TrimOWS(v))) return true;
  }
  return false;
}

// UTF-16 as some editors save it, its byte-order mark naming the byte order, as UTF-8; a unit
// that is no character becomes U+FFFD.
std::string fromUTF16(std::string_view in) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(in);
  out.resize(in.size() * 2 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char* dst = out.data();
  std::size_t room = out.size();
  while (left > 0) {
    if (iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      const std::size_t used = static_cast<std::size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      room = out.size() - used;
      continue;
    }
    // A broken or cut-off unit: skip it, and leave its mark.
    const std::size_t skip = std::min<std::size_t>(2, left);
    src += skip;
    left -= skip;
    if (room < 3) {
      const std::size_t used = static_cast<std::size_t>(dst - out.data());
      out.resize(out.size() * 2 + 3);
      dst = out.data() + used;
      room = out.size() - used;
    }
    std::memcpy(dst, "\xEF\xBF\xBD", 3);
    dst += 3;
    room -= 3;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  iconv_close(cd);
  return out;
}

}  // namespace

Service::Service(std::shared_ptr<platform::webdav::Store> fs, std::string_view imageBaseURL, int concurrency,
                 ContentMode mode, std::size_t maxContent)
    : fs(std::move(fs)),
      imageBaseURL(imageBaseURL),
      mode(mode),
      placeholder(PlaceholderContent(imageBaseURL)),
      concurrency(concurrency),
      maxContent(maxContent) {}

namespace folder {

platform::Error ListingFailure(platform::Error err) {
  if (err.Code() == 404) return ErrNotFound;
  return err;
}

std::string EntryText(const platform::webdav::FileInfo* e) { return e ? e->String() : "<nil>"; }

platform::Error NoContentFile(std::string_view uid) {
  return platform::Wrap(ErrMalFormedInput, "no content file in " + std::string(uid));
}

void Normalize(std::string& text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) text = fromUTF16(text);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Line ends as an old editor writes them, CR alone: the title and the fences are lines.
  if (text.find('\n') == std::string::npos) std::replace(text.begin(), text.end(), '\r', '\n');
  platform::text::ReplaceInvalidText(text);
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
      auto [fields, err] = platform::frontmatter::Parse(parts.yaml, kFrontMatterKeys);
      const bool read = !err;
      if (!err) err = readFrontMatter(fields, header);
      if (err) {
        header = PageHeader{};
        header.Draft = keepsDraft(fields, read, parts.yaml);
        parsed.frontMatter = std::move(err);
      }
    }
  }
  std::string title;
  const bool matched = matchTitle(text.substr(parsed.body), title);
  if (!matched && !markdown) return {{}, platform::Wrap(ErrMalFormedInput, "no matches for title")};
  // A content file with CR LF line ends: the title match ends at the line feed.
  if (markdown && title.ends_with('\r')) title.pop_back();
  if (markdown && title.empty()) {
    // A page is never lost for want of a title line: the owner's "title", else the folder's name.
    title = header.Title.empty() ? std::string(uid) : header.Title;
    parsed.untitled = header.Title.empty();
    if (parsed.untitled) platform::text::ReplaceInvalidText(title);
  }
  // A text-only page is the most common kind an owner writes: it is shown without a picture.
  if (coverImage == nullptr && !markdown) {
    return {{}, platform::Wrap(ErrMalFormedInput, "no cover image in " + std::string(uid))};
  }

  header.UID = uid;
  header.Title = std::move(title);
  if (markdown) {
    header.Modified = content.modified;
    if (const auto parts = Split(content.name); parts.size() == 3) header.Lang = parts[1];
  }
  if (coverImage == nullptr) return {std::move(parsed), platform::Error()};
  if (markdown) header.CoverETag = coverImage->etag;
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
    if (parts.size() == 2 && parts[1] == "md") {
      if (chosen.content == nullptr) chosen.content = &e;
      if (std::find(chosen.languages.begin(), chosen.languages.end(), "") == chosen.languages.end()) {
        chosen.languages.emplace_back();
      }
    }
    if (parts.size() == 3 && parts[2] == "md") {
      if (parts[1] == lang) chosen.content = &e;
      if (std::find(chosen.languages.begin(), chosen.languages.end(), parts[1]) == chosen.languages.end()) {
        chosen.languages.emplace_back(parts[1]);
      }
    }
  }
  return chosen;
}

std::pair<PageHeader, platform::Error> Service::getPageHeaders(const platform::context::Context&,
                                                               std::string_view uid, std::string_view lang) const {
  auto [read, err] = readFolder(uid, lang);
  if (!err && mode == ContentMode::kMarkdown) folder::Describe(read.header, std::string_view(read.text).substr(read.body));
  return {std::move(read.header), err};
}

std::pair<folder::Parsed, platform::Error> Service::parse(std::string_view uid, std::string_view text,
                                                  const platform::webdav::FileInfo& content,
                                                  const platform::webdav::FileInfo* cover) const {
  auto [parsed, err] = folder::FromContent(uid, text, content, cover, mode);
  if (parsed.frontMatter && once("invalid front matter", content.path, text)) {
    platform::log::Error("invalid front matter", "path", content.path, "err", parsed.frontMatter);
  }
  if (parsed.untitled && once("untitled", content.path, text)) {
    platform::log::Error("content file without a title", "path", content.path, "title", parsed.header.Title);
  }
  return {std::move(parsed), std::move(err)};
}

std::pair<PageHeader, platform::Error> Service::listed(std::string_view uid, std::string text,
                                                       const platform::webdav::FileInfo& content,
                                                       const platform::webdav::FileInfo* cover) const {
  if (mode == ContentMode::kMarkdown) {
    if (tooLarge(content, text.size())) text.clear();
    folder::Normalize(text);
  }
  auto [parsed, err] = parse(uid, text, content, cover);
  if (!err && mode == ContentMode::kMarkdown) folder::Describe(parsed.header, std::string_view(text).substr(parsed.body));
  return {std::move(parsed.header), err};
}

bool Service::tooLarge(const platform::webdav::FileInfo& content, std::size_t size) const {
  if (mode != ContentMode::kMarkdown) return false;
  const std::size_t listed = content.size > 0 ? static_cast<std::size_t>(content.size) : 0;
  const std::size_t seen = std::max(listed, size);
  if (seen <= maxContent) return false;
  // By modification time: an entity tag may turn from weak to strong while the file stays.
  if (once("too large", content.path, content.modified)) {
    platform::log::Error("content file too large", "path", content.path, "size", std::to_string(seen), "max",
                         std::to_string(maxContent));
  }
  return true;
}

bool Service::once(std::string_view message, std::string_view path, std::string_view key) const {
  std::string all(message);
  all.append(1, '\0').append(path).append(1, '\0').append(key);
  const std::size_t id = std::hash<std::string>{}(all);
  std::lock_guard lock(notedMu);
  // A bound on what edits over a long run can add; a fault seen again after it is logged again.
  if (noted.size() >= 4096) noted.clear();
  return noted.insert(id).second;
}

void Service::noteFolderFault(std::string_view uid, std::string_view tag, const platform::Error& err) const {
  if (once("folder", uid, std::string(tag) + '\0' + err.Text())) {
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
  // A file past the bound is not read at all: its page is its folder's name.
  std::string text;
  if (!tooLarge(*contentMD, 0)) {
    platform::Error rerr;
    std::tie(text, rerr) = fs->Read(contentMD->path);
    if (rerr) return {{}, rerr};
  }
  if (mode == ContentMode::kMarkdown) {
    if (tooLarge(*contentMD, text.size())) text = std::string();
    folder::Normalize(text);
  }
  auto [parsed, herr] = parse(uid, text, *contentMD, coverImage);
  if (mode == ContentMode::kMarkdown) parsed.header.Languages = chosen.languages;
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
