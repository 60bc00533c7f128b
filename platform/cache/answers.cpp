#include "platform/cache/answers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/compress/writer.hpp"
#include "platform/text/text.hpp"

namespace platform::cache {
namespace {

// The URL record of the request this thread last answered from what was kept, for the meter
// that counts it after the handlers returned, on the same thread.
thread_local const http::URL* replayed = nullptr;

// A page is a few dozen KiB; an answer much larger than that is not worth its room.
constexpr std::size_t kLargestKept = 4 << 20;

// RFC 9111 5.2.2.5 and 5.2.2.7: an answer for one client, or one that nothing may keep.
bool Shared(std::string_view cache_control) {
  while (!cache_control.empty()) {
    const std::size_t comma = cache_control.find(',');
    std::string_view directive = text::TrimOWS(cache_control.substr(0, comma));
    directive = directive.substr(0, directive.find('='));
    if (text::EqualFold(directive, "private") || text::EqualFold(directive, "no-store")) return false;
    if (comma == std::string_view::npos) break;
    cache_control.remove_prefix(comma + 1);
  }
  return true;
}

// Passes the answer on, and copies it as it goes out when it may be kept. The decision is made
// at the first byte: the content has been read by then, and the ETag still goes out with the
// header.
class Capture final : public http::ResponseWriter {
 public:
  Capture(http::ResponseWriter& w, const http::Request& r, const std::string& key, const Trace& trace,
          const KeepOptions& options)
      : w_(w), r_(r), key_(key), trace_(trace), options_(options) {}

  http::Headers& Header() override { return w_.Header(); }

  void WriteHeader(int status) override {
    if (!started_) Start(status);
    w_.WriteHeader(not_modified_ ? 304 : status);
  }

  Error Write(std::string_view bytes) override {
    if (!started_) WriteHeader(200);
    if (keep_) {
      if (answer_.body.size() + bytes.size() > kLargestKept) {
        keep_ = false;
      } else {
        answer_.body.append(bytes);
      }
    }
    if (not_modified_) return {};
    return w_.Write(bytes);
  }

  Error Flush() override {
    if (!started_) WriteHeader(200);
    if (not_modified_) return {};
    return w_.Flush();
  }

  // The status the handler answered with; 0 when it wrote nothing.
  int Status() const { return status_; }

  // True when the answer was kept.
  bool Finish(Store& store) {
    // Content read after the first byte is not in the tag.
    if (!keep_ || trace_.Size() != deps_) return false;
    return store.KeepAnswer(key_, std::move(answer_), trace_);
  }

 private:
  void Start(int status) {
    started_ = true;
    status_ = status;
    http::Headers& h = w_.Header();
    const std::string_view vary = h.Get("Vary");
    if (status != 200 || !trace_.Keepable() || !Shared(h.Get("Cache-Control")) || h.Has("Set-Cookie") ||
        std::find(options_.vary.begin(), options_.vary.end(), vary) == options_.vary.end()) {
      return;
    }
    answer_.etag = trace_.Tag(key_ + "\n" + std::string(h.Get("Content-Encoding")));
    h.Set("ETag", answer_.etag);
    answer_.status = status;
    answer_.header = h.Fields();
    deps_ = trace_.Size();
    keep_ = r_.method == "GET";
    not_modified_ = http::NoneMatch(r_.header->Get("If-None-Match"), answer_.etag);
  }

  http::ResponseWriter& w_;
  const http::Request& r_;
  const std::string& key_;
  const Trace& trace_;
  const KeepOptions& options_;
  bool started_ = false;
  int status_ = 0;
  bool keep_ = false;
  bool not_modified_ = false;
  std::size_t deps_ = 0;
  Answer answer_;
};

void Replay(http::ResponseWriter& w, const http::Request& r, const Answer& a) {
  http::Headers& h = w.Header();
  for (const auto& [name, value] : a.header) h.Del(name);
  for (const auto& [name, value] : a.header) h.Add(name, value);
  // RFC 9110 15.4.5: the 304 carries the fields a 200 would, Vary and Cache-Control among them.
  if (http::NotModified(*r.header, a.etag, text::ParseHTTPDate(h.Get("Last-Modified")))) {
    w.WriteHeader(304);
    return;
  }
  // The length is known: no chunked framing, and no second send for its last chunk.
  h.Set("Content-Length", std::to_string(a.body.size()));
  w.WriteHeader(a.status);
  // The same bytes for every request until the answer is replaced: the server may send them
  // from its kernel pages.
  w.WriteImmutable(a.body, a.identity);
}

}  // namespace

bool AnsweredFromKept(const http::Request& r) { return replayed != nullptr && replayed == r.url.get(); }

http::Middleware KeepAnswers(std::shared_ptr<Store> store, KeepOptions options) {
  return [store = std::move(store), options = std::move(options)](http::Handler next) -> http::Handler {
    return [store, options, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      replayed = nullptr;
      if ((r.method != "GET" && r.method != "HEAD") || !r.url->raw_query.empty()) return next(w, r);
      // The path as it arrived: the wrappers inside rewrite it in place.
      const std::string key = r.url->path + "\n" + options.variant(r);
      Store::Found found = store->Look(key);
      if (found.answer) {
        replayed = r.url.get();
        return Replay(w, r, *found.answer);
      }
      // True when the answer was kept.
      const auto render = [&](bool renew) {
        // Compressed once for every request that the kept bytes answer.
        http::Request keeping = r.WithContext(compress::ForKeeping(r.ctx));
        Trace trace;
        Capture capture(w, r, key, trace, options);
        next(capture, keeping);
        if (capture.Finish(*store)) return true;
        if (renew) store->Unrenewed(key, trace, capture.Status());
        return false;
      };
      if (found.renew) {
        render(true);
        return;
      }
      // Missing: one request renders it, and those that come meanwhile are given what it kept.
      // When it kept nothing (a failure, a HEAD) each renders the answer it would have had alone.
      bool rendered = false;
      const bool kept = store->RenderOnce(key, [&] {
        rendered = true;
        return render(false);
      });
      if (rendered) return;
      if (kept) found = store->Look(key);
      if (found.answer) {
        replayed = r.url.get();
        return Replay(w, r, *found.answer);
      }
      render(found.renew);
    };
  };
}

}  // namespace platform::cache
