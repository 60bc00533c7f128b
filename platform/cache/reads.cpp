#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "platform/cache/kept/impl.hpp"
#include "platform/cache/store.hpp"

namespace platform::cache {
namespace {

using Impl = Store::Impl;
using webdav::FileInfo;

// Reads of one request that go out together: kept entries are answered at once, missing ones
// go to the client's batch, and those that another request is reading are waited for once
// this request's own reads are done.
class CachedReads final : public webdav::Reads {
 public:
  CachedReads(Impl& store, int parallel) : store_(store), parallel_(parallel) {}

  void ReadDir(std::string_view path, ListDone done) override {
    Add(Impl::Kind::kListing, path, [done = std::move(done)](const Impl::Outcome& o) {
      done(o.err || !o.value.entries ? std::vector<FileInfo>{} : *o.value.entries, o.err);
    });
  }
  void Read(std::string_view path, ReadDone done) override {
    Add(Impl::Kind::kFile, path, [done = std::move(done)](const Impl::Outcome& o) {
      done(o.err || !o.value.body ? std::string() : *o.value.body, o.err);
    });
  }

  void Run() override {
    for (;;) {
      Drain();
      if (own_ > 0) {
        inner_->Run();
        continue;
      }
      if (waiting_.empty()) return;
      std::vector<Waiting> waiting;
      waiting.swap(waiting_);
      for (Waiting& w : waiting) ready_.emplace_back(std::move(w.done), store_.Await(w.step));
    }
  }

 private:
  using Done = std::function<void(const Impl::Outcome&)>;
  struct Waiting {
    Impl::Step step;
    Done done;
  };

  void Add(Impl::Kind kind, std::string_view path, Done done) {
    Impl::Step step = store_.Begin(kind, path);
    switch (step.what) {
      case Impl::Step::What::kAnswered:
        ready_.emplace_back(std::move(done), std::move(step.out));
        return;
      case Impl::Step::What::kWait:
        waiting_.push_back(Waiting{std::move(step), std::move(done)});
        return;
      case Impl::Step::What::kRead:
        break;
    }
    if (!inner_) inner_ = store_.client->Together(parallel_);
    ++own_;
    auto entry = step.entry;
    const auto finish = [this, entry, done = std::move(done)](Impl::Value value, Error err) {
      --own_;
      ready_.emplace_back(done, store_.Finish(entry, std::move(value), std::move(err)));
      Drain();
    };
    if (kind == Impl::Kind::kListing) {
      inner_->ReadDir(path, [finish](std::vector<FileInfo> listed, Error err) {
        finish(err ? Impl::Value{} : Impl::Value::Listing(std::move(listed)), err);
      });
    } else {
      // The tag the folder's listing gave, read before the file was asked for: never newer
      // than the content.
      inner_->Read(path, [finish, etag = entry->value.etag](std::string body, Error err) {
        finish(err ? Impl::Value{} : Impl::Value::File(std::move(body), etag), err);
      });
    }
  }

  // Runs the callbacks of what is answered; they may add more. Not re-entered.
  void Drain() {
    if (draining_) return;
    draining_ = true;
    while (!ready_.empty()) {
      auto [done, out] = std::move(ready_.front());
      ready_.pop_front();
      done(out);
    }
    draining_ = false;
  }

  Impl& store_;
  int parallel_;
  std::unique_ptr<webdav::Reads> inner_;
  int own_ = 0;  // reads of this batch still in the client's batch
  std::deque<std::pair<Done, Impl::Outcome>> ready_;
  std::vector<Waiting> waiting_;
  bool draining_ = false;
};

}  // namespace

std::unique_ptr<webdav::Reads> Store::Together(int parallel) { return std::make_unique<CachedReads>(*impl_, parallel); }

}  // namespace platform::cache
