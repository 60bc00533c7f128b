#include <string>
#include <string_view>
#include <vector>

#include "internal/components/images/uid.hpp"
#include "internal/components/page/folder.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/log/log.hpp"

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

}  // namespace

Service::Service(std::shared_ptr<platform::webdav::Client> fs, std::string_view imageBaseURL, int concurrency,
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

std::pair<PageHeader, platform::Error> FromContent(std::string_view uid, std::string_view text,
                                                   const platform::webdav::FileInfo* coverImage) {
  std::string title;
  if (!matchTitle(text, title)) {
    return {{}, platform::Wrap(ErrMalFormedInput, "no matches for title")};
  }
  if (coverImage == nullptr) return {{}, platform::Wrap(ErrMalFormedInput, "no cover image in " + std::string(uid))};

  PageHeader header{std::string(uid), std::move(title), ""};
  auto [id, ierr] = images::UIDFromPath(coverImage->path);
  if (!ierr) header.CoverImageUID = std::move(id);
  return {std::move(header), ierr};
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
  return {std::move(read.header), err};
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
  auto [header, herr] = folder::FromContent(uid, text, coverImage);
  return {PageFolder{std::move(header), std::move(text)}, herr};
}

std::pair<std::vector<PageHeader>, platform::Error> Service::GetPages(const platform::context::Context& ctx,
                                                                     std::string_view lang) const {
  if (concurrency > 1) return getPagesAtOnce(lang);
  auto [entries, err] = fs->ReadDir("/");
  if (err) return {{}, err};
  std::vector<PageHeader> headers;
  // One folder after another: a page listing never floods the content server.
  for (const auto& e : entries) {
    if (!e.name.empty() && (e.name.front() == '.' || e.name.front() == '_')) continue;
    auto [header, herr] = getPageHeaders(ctx, e.name, lang);
    if (herr) {
      platform::log::Error("could not open path", "path", e.name, "err", herr);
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
