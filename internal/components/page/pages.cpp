#include <algorithm>
#include <functional>
#include <memory>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/components/content/content.hpp"
#include "internal/components/page/folder.hpp"
#include "internal/components/page/resource.hpp"
#include "platform/log/log.hpp"
#include "platform/webdav/store.hpp"

namespace page {

namespace {

// One page folder on its way through the batch, and the log lines it has to write.
struct Folder {
  std::string uid;
  std::string tag;  // the folder's in the content folder's listing
  std::vector<platform::webdav::FileInfo> entries;  // the chosen files point into it
  FolderFiles chosen;
  bool scanned = false;  // the listing came back: "loaded page infos" is due
  bool done = false;
  PageHeader header;
  platform::Error err;
};

}  // namespace

// The same requests as one after another (the content folder's listing, then per folder its
// listing and its content file), sent as soon as they are known, with at most `concurrency`
// folders in flight. Each folder writes its log lines once every folder before it has written
// its own, so the log reads as it does one after another.
std::pair<std::vector<PageHeader>, platform::Error> Service::getPagesAtOnce(const platform::context::Context& ctx,
                                                                     std::string_view lang) const {
  const std::unique_ptr<platform::webdav::Reads> batch = fs->Together(concurrency);
  platform::Error root_err;
  platform::Error gone;  // the client left: the reads in flight end, no more start
  std::vector<Folder> folders;
  std::vector<PageHeader> headers;
  std::size_t next = 0;     // the first folder not yet started
  std::size_t written = 0;  // the first folder whose lines are not yet written

  const auto write = [&] {
    for (; written < folders.size() && folders[written].done; ++written) {
      Folder& f = folders[written];
      if (f.scanned) {
        platform::log::Debug("loaded page infos", "cover", folder::EntryText(f.chosen.cover), "content",
                             folder::EntryText(f.chosen.content));
      }
      if (f.err) {
        noteFolderFault(f.uid, f.tag, f.err);
        continue;
      }
      headers.push_back(std::move(f.header));
    }
  };

  std::function<void()> start;
  const auto finish = [&](std::size_t i, PageHeader header, platform::Error err) {
    if (mode == ContentMode::kMarkdown) header.Languages = folders[i].chosen.languages;
    folders[i].header = std::move(header);
    folders[i].err = std::move(err);
    folders[i].done = true;
    write();
    if (next < folders.size()) start();
  };

  start = [&] {
    if (!gone) gone = ctx.Err();
    if (gone) {
      next = folders.size();
      return;
    }
    const std::size_t i = next++;
    batch->ReadDir("/" + folders[i].uid + "/", [&, i](std::vector<platform::webdav::FileInfo> entries,
                                                    platform::Error err) {
      Folder& f = folders[i];
      if (err) return finish(i, {}, folder::ListingFailure(err));
      f.entries = std::move(entries);
      f.chosen = chooseFiles(f.entries, lang);
      f.scanned = true;
      if (f.chosen.content == nullptr) return finish(i, {}, folder::NoContentFile(f.uid));
      if (tooLarge(*f.chosen.content, 0)) {
        auto [header, herr] = listed(f.uid, std::string(), *f.chosen.content, f.chosen.cover);
        return finish(i, std::move(header), std::move(herr));
      }
      batch->Read(f.chosen.content->path, [&, i](std::string text, platform::Error rerr) {
        if (rerr) return finish(i, {}, rerr);
        auto [header, herr] = listed(folders[i].uid, std::move(text), *folders[i].chosen.content, folders[i].chosen.cover);
        finish(i, std::move(header), std::move(herr));
      });
    });
  };

  batch->ReadDir("/", [&](std::vector<platform::webdav::FileInfo> entries, platform::Error err) {
    if (err) {
      root_err = std::move(err);
      return;
    }
    for (auto& e : entries) {
      if (!content::IsPageFolder(e.name)) continue;
      Folder& f = folders.emplace_back();
      f.uid = std::move(e.name);
      f.tag = std::move(e.etag);
    }
    const std::size_t first = std::min(folders.size(), static_cast<std::size_t>(concurrency));
    while (next < first) start();
  });
  batch->Run();
  if (root_err) return {{}, root_err};
  if (gone) return {{}, gone};
  return {std::move(headers), {}};
}

}  // namespace page
