#include "internal/imageservice/prepare.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "internal/components/content/content.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace imageservice {
namespace {

// Listings in flight at once: a round never floods the content server.
constexpr int kParallelListings = 4;

bool IsPicture(const platform::webdav::FileInfo& f) {
  return !f.dir && platform::text::HasPrefixFold(f.content_type, "image/") &&
         !platform::text::HasPrefixFold(f.content_type, "image/svg+xml");
}

}  // namespace

Preparer::Preparer(std::shared_ptr<platform::webdav::Origin> fs, std::shared_ptr<Photos> photos,
                   std::chrono::seconds interval)
    : fs_(std::move(fs)), photos_(std::move(photos)), interval_(interval) {
  thread_ = std::thread([this] { Loop(); });
}

Preparer::~Preparer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  photos_->StopPreparing();
  thread_.join();
}

void Preparer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    lock.unlock();
    Round();
    lock.lock();
    stop_cv_.wait_for(lock, interval_, [&] { return stopping_; });
  }
}

void Preparer::Round() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<platform::webdav::FileInfo> pictures;
  platform::Error failed;
  {
    const std::unique_ptr<platform::webdav::Reads> batch = fs_->Together(kParallelListings);
    // A page folder's pictures: its cover beside the content file, the others in sub-folders.
    std::function<void(const std::string&, bool)> list = [&](const std::string& folder, bool page) {
      batch->ReadDir(folder, [&, page](std::vector<platform::webdav::FileInfo> entries, platform::Error err) {
        if (err) {
          if (!failed) failed = std::move(err);
          return;
        }
        for (auto& e : entries) {
          if (IsPicture(e)) {
            pictures.push_back(std::move(e));
          } else if (e.dir && page) {
            list(e.path, false);
          }
        }
      });
    };
    batch->ReadDir("/", [&](std::vector<platform::webdav::FileInfo> entries, platform::Error err) {
      if (err) {
        failed = std::move(err);
        return;
      }
      for (const auto& e : entries) {
        if (e.dir && content::IsPageFolder(e.name)) list(e.path, true);
      }
    });
    batch->Run();
  }
  if (failed) {
    // What the failed listing left out is looked at again next round; what it did list is made.
    platform::log::Error("could not list the content folder for preparing images", "err", failed);
  }
  int changed = 0, made = 0;
  std::unordered_map<std::string, std::string> done;
  for (const auto& p : pictures) {
    if (auto it = done_.find(p.path); it != done_.end() && it->second == p.etag) {
      done.emplace(p.path, p.etag);
      continue;
    }
    ++changed;
    const auto [n, complete] = photos_->Prepare(p.path, p.etag);
    made += n;
    if (complete) done.emplace(p.path, p.etag);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  // A listing that failed keeps what it would have listed for the next round.
  if (failed) done.merge(done_);
  done_ = std::move(done);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  platform::log::Info("images prepared", "pictures", pictures.size(), "changed", changed, "variants", made, "ms",
                      ms.count());
}

}  // namespace imageservice
