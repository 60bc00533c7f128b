#include "internal/server/edge.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/components/content/content.hpp"

namespace server {

namespace {

// A stale answer is fine for a minute while the shared cache asks again: it was purged if
// anything changed.
constexpr std::chrono::seconds kStaleWhileRevalidate{60};

// Decides at the status: an error answer that still carries the shared cache's value gets
// `plain` back; one the handler marked otherwise (private, no-store) keeps its own.
class EdgeWriter final : public platform::http::ResponseWriter {
 public:
  EdgeWriter(platform::http::ResponseWriter& w, const std::string& plain, const std::string& shared)
      : w_(w), plain_(plain), shared_(shared) {}
  platform::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status >= 500 && !started_ && w_.Header().Get("Cache-Control") == shared_) {
      w_.Header().Set("Cache-Control", plain_);
    }
    started_ = true;
    w_.WriteHeader(status);
  }
  platform::Error Write(std::string_view bytes) override {
    if (!started_) WriteHeader(200);
    return w_.Write(bytes);
  }
  platform::Error Flush() override {
    if (!started_) WriteHeader(200);
    return w_.Flush();
  }

 private:
  platform::http::ResponseWriter& w_;
  const std::string& plain_;
  const std::string& shared_;
  bool started_ = false;
};

}  // namespace

std::vector<std::string> PurgeAddresses(std::string_view content_path, const std::vector<std::string>& languages) {
  std::vector<std::string> out{"/", "/sitemap.xml"};
  for (const std::string& lang : languages) {
    out.push_back("/" + lang + "/");
    out.push_back("/" + lang + "/feed.xml");
  }
  std::string_view rest = content_path.substr(content_path.starts_with('/') ? 1 : 0);
  const std::string_view uid = rest.substr(0, rest.find('/'));
  if (uid.empty() || !content::IsPageFolder(uid)) return out;
  const std::string segment = platform::http::EscapePathSegment(uid);
  for (const std::string& lang : languages) out.push_back("/" + lang + "/" + segment);
  out.push_back("/" + segment);
  return out;
}

platform::http::Middleware edgeCacheMiddleware(std::chrono::seconds max_age, std::chrono::seconds edge_max_age,
                                               std::chrono::seconds stale_if_error) {
  const std::string plain = "public, max-age=" + std::to_string(max_age.count());
  std::string shared = plain + ", s-maxage=" + std::to_string(edge_max_age.count()) +
                       ", stale-while-revalidate=" + std::to_string(kStaleWhileRevalidate.count());
  if (stale_if_error.count() > 0) shared += ", stale-if-error=" + std::to_string(stale_if_error.count());
  return [plain, shared](platform::http::Handler next) -> platform::http::Handler {
    return [plain, shared, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      w.Header().Set("Cache-Control", shared);
      EdgeWriter edge(w, plain, shared);
      next(edge, r);
    };
  };
}

void LookAtContent(platform::webdav::Store& store) {
  auto [folders, err] = store.ReadDir("/");
  if (err) return;
  for (const platform::webdav::FileInfo& folder : folders) {
    if (!folder.dir || !content::IsPageFolder(folder.name)) continue;
    auto [files, ferr] = store.ReadDir("/" + folder.name + "/");
    if (ferr) continue;
    for (const platform::webdav::FileInfo& f : files) {
      // The content files, in every language: what a page reads besides its folder's listing.
      if (!f.dir && f.name.ends_with(".md")) store.Read(f.path);
    }
  }
}

struct ContentWatch::Impl {
  std::shared_ptr<platform::webdav::Store> store;
  std::chrono::milliseconds every;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;

  void Loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      lock.unlock();
      LookAtContent(*store);
      lock.lock();
      cv.wait_for(lock, every, [&] { return stopping; });
    }
  }
};

ContentWatch::ContentWatch(std::shared_ptr<platform::webdav::Store> store, std::chrono::milliseconds every)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->every = every;
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

ContentWatch::~ContentWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

}  // namespace server
