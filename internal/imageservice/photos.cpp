#include "internal/imageservice/photos.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/components/images/service.hpp"
#include "internal/imageservice/etag.hpp"
#include "internal/imageservice/variant.hpp"
#include "platform/blocking/blocking.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace imageservice {
namespace {

namespace http = platform::http;
namespace imaging = platform::imaging;

constexpr std::string_view kFileCache = "public, max-age=3600";
// RFC 8246: an address that names the version of its file never changes what it shows.
constexpr std::string_view kVersionedCache = "public, max-age=31536000, immutable";
// The widest variant made ahead of visitors: wider ones are rarer and cost the most.
constexpr int kPreparedMaxWidth = 1280;
// A visitor turned away by a full queue may come back after this many seconds.
constexpr std::string_view kRetryAfter = "2";

std::int64_t Ticks(std::chrono::seconds d) {
  return std::chrono::duration_cast<platform::cache::TimePoint::duration>(d).count();
}

void CommonHeaders(http::ResponseWriter& w, const std::string& etag, bool varies, bool versioned) {
  http::Headers& h = w.Header();
  h.Set("Cache-Control", versioned ? kVersionedCache : kFileCache);
  h.Set("ETag", etag);
  // The encoding follows the request's Accept (a card is JPEG for everyone).
  if (varies) h.Set("Vary", "Accept");
  // A file of the content folder may be an SVG with script in it: never run it here.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
}

// The content server's failures as this service's own answers; its text stays in the log.
std::pair<int, std::string> ReadFailure(const std::string& path, const platform::Error& err) {
  const int status = err.Code();
  // A redirect (a folder named without its "/") is never followed: no file is at that path.
  if (status == 404 || status == 410 || (status >= 300 && status < 400)) return {404, "image not found"};
  platform::log::Error("could not read image", "path", path, "err", err);
  return {502, "content server failed"};
}

bool Gone(const platform::Error& err) { return err.Code() == 404 || err.Code() == 410; }

}  // namespace

Photos::Photos(std::shared_ptr<platform::webdav::Origin> fs, PhotoOptions options)
    : fs_(std::move(fs)),
      options_(options),
      converter_(options.imaging),
      cache_(options.cache_bytes),
      gate_(std::max(1, options.imaging.parallel_conversions), std::max(0, options.max_waiting)) {
  options_.clock = platform::cache::OrSteady(std::move(options_.clock));
  if (options_.max_age > 0) refresher_ = std::make_unique<platform::cache::Refresher>(1);
}

Photos::~Photos() = default;

Photos::Ask Photos::AskFor(const std::string& path, int width, imaging::Format format) {
  // An AVIF client gets no WebP source as it is: it may not list WebP.
  const imaging::Target target{width, format, format == imaging::Format::kWebP, format == imaging::Format::kAVIF};
  std::string variant = VariantName(width, format);
  std::string key = path + '\n' + variant;
  return Ask{path, std::move(variant), std::move(key), target};
}

Photos::Ask Photos::CardFor(const std::string& path) {
  return Ask{path, std::string(kCardParam), path + '\n' + std::string(kCardParam),
             imaging::Target{.max_width = kCardWidth, .format = imaging::Format::kJPEG, .crop_height = kCardHeight}};
}

PhotoStats Photos::Stats() const {
  PhotoStats s;
  s.conversions = conversions_.load(std::memory_order_relaxed);
  s.waiting = gate_.Waiting();
  s.hits = hits_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.cache_bytes = cache_.Bytes();
  return s;
}

void Photos::Serve(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  const std::string_view query = r.url->raw_query;
  Ask ask;
  if (platform::text::QueryValue(query, kCardParam)) {
    ask = CardFor(path);
  } else {
    const auto width = WidthFor(query, options_.max_width);
    if (!width) {
      http::WriteError(w, "w must be a whole number from 16 to " + std::to_string(options_.max_width), 400);
      return;
    }
    ask = AskFor(path, *width, FormatFor(r.header->Get("Accept")));
  }
  const std::string version = platform::text::QueryValue(query, images::kVersionParam).value_or("");

  const std::string if_none_match(r.header->Get("If-None-Match"));
  auto cached = cache_.Get(ask.key);
  if (cached && options_.max_age > 0) {
    // Within its age an entry is answered as it is; past it, too, while one revalidation runs.
    if (Now() - cached->checked.load(std::memory_order_relaxed) >= Ticks(std::chrono::seconds(options_.max_age))) {
      RefreshLater(ask, cached);
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    Answer(w, ask, *cached, if_none_match, version);
    return;
  }
  const std::string client_source = SourceETagIn(if_none_match, ask.variant);
  Outcome outcome;
  const std::string& known = !client_source.empty() ? client_source : cached ? cached->source_etag : client_source;
  if (known.empty()) {
    // Callers that miss together share one read and one conversion.
    outcome = flights_.Do(ask.key, [&] { return Fetch(ask); });
  } else {
    // Every use of what the client or the cache holds is checked against the file's tag now.
    auto [c, err] = fs_->ReadIfNoneMatch(path, known);
    if (err) {
      auto [status, message] = ReadFailure(path, err);
      http::WriteError(w, message, status);
      return;
    }
    if (c.not_modified && !client_source.empty()) {
      // The server's tag of now: a new file's weak tag turns strong a second later.
      const std::string current = c.etag.empty() ? client_source : c.etag;
      CommonHeaders(w, VariantETag(current, ask.variant), !ask.target.crop_height,
                    !version.empty() && version == images::ImageVersion(current));
      w.WriteHeader(304);
      return;
    }
    if (c.not_modified) {
      cached->checked.store(Now(), std::memory_order_relaxed);
      hits_.fetch_add(1, std::memory_order_relaxed);
      outcome.entry = cached;
    } else {
      std::string tag = c.etag.empty() ? ETagOf(c.file.content) : c.etag;
      auto file = std::make_shared<platform::webdav::File>(std::move(c.file));
      outcome = flights_.Do(ask.key + '\n' + tag, [&] {
        // Another caller may have made this very variant while this one read the file.
        if (auto now = cache_.Get(ask.key); now && SameTag(now->source_etag, tag)) return Outcome{200, "", now};
        if (!gate_.EnterVisitor()) return Busy();
        Outcome made = Make(ask, *file, tag, VariantCache::Kind::kVisited);
        gate_.Leave();
        return made;
      });
    }
  }
  if (outcome.status != 200) {
    if (outcome.status == 503) w.Header().Set("Retry-After", kRetryAfter);
    http::WriteError(w, outcome.message, outcome.status);
    return;
  }
  Answer(w, ask, *outcome.entry, if_none_match, version);
}

void Photos::Answer(http::ResponseWriter& w, const Ask& ask, const VariantCache::Entry& entry,
                    std::string_view if_none_match, std::string_view version) {
  const std::string etag = VariantETag(entry.source_etag, ask.variant);
  CommonHeaders(w, etag, !ask.target.crop_height,
                !version.empty() && version == images::ImageVersion(entry.source_etag));
  if (platform::http::NoneMatch(if_none_match, etag)) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", entry.content_type);
  w.Header().Set("Content-Length", std::to_string(entry.bytes.size()));
  w.WriteHeader(200);
  w.WriteImmutable(entry.bytes, entry.identity);
}

Photos::Outcome Photos::Busy() {
  refused_.fetch_add(1, std::memory_order_relaxed);
  // One line a second at most, however many are turned away.
  const std::int64_t now = Now();
  std::int64_t last = refused_logged_.load(std::memory_order_relaxed);
  if (now - last >= Ticks(std::chrono::seconds(1)) &&
      refused_logged_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    platform::log::Error("too many image conversions waiting", "waiting", gate_.Waiting(), "refused",
                         refused_.load(std::memory_order_relaxed));
  }
  return Outcome{503, "busy converting images, try again shortly", nullptr};
}

Photos::Outcome Photos::Fetch(const Ask& ask) {
  // The source is read only once its conversion can start, so that waiting requests hold no
  // image bytes.
  if (!gate_.EnterVisitor()) return Busy();
  auto [c, err] = fs_->ReadIfNoneMatch(ask.path, "");
  Outcome outcome;
  if (err) {
    auto [status, message] = ReadFailure(ask.path, err);
    outcome = Outcome{status, message, nullptr};
  } else {
    std::string tag = c.etag.empty() ? ETagOf(c.file.content) : c.etag;
    outcome = Make(ask, c.file, std::move(tag), VariantCache::Kind::kVisited);
  }
  gate_.Leave();
  return outcome;
}

Photos::Outcome Photos::Make(const Ask& ask, const platform::webdav::File& file, std::string source_etag,
                             VariantCache::Kind kind) {
  // Only images leave the content folder; anything else is as good as absent.
  if (!platform::text::HasPrefixFold(file.content_type, "image/")) return Outcome{404, "image not found", nullptr};
  auto entry = std::make_shared<VariantCache::Entry>();
  entry->source_etag = std::move(source_etag);
  if (platform::text::HasPrefixFold(file.content_type, "image/svg+xml")) {
    // Drawn by the browser at any size: passed as it is, under the sandboxing policy.
    entry->content_type = file.content_type;
    entry->bytes = file.content;
  } else {
    // A conversion takes tens of milliseconds of work.
    platform::WillBlock();
    auto [image, err] = converter_.Convert(file.content, ask.target);
    conversions_.fetch_add(1, std::memory_order_relaxed);
    if (err) {
      platform::log::Error("could not convert image", "path", ask.path, "err", err);
      if (Is(err, imaging::ErrNotAnImage)) return Outcome{415, "not a decodable image", nullptr};
      return Outcome{422, "image cannot be converted", nullptr};
    }
    entry->content_type = std::string(imaging::MediaType(image.format));
    entry->bytes = std::move(image.bytes);
  }
  entry->identity = platform::http::NewImmutableIdentity();
  entry->checked.store(Now(), std::memory_order_relaxed);
  const std::size_t bytes = entry->bytes.size();
  cache_.Put(ask.key, entry, kind);
  platform::log::Debug("image cached", "path", ask.path, "variant", ask.variant, "bytes", bytes, "cache_bytes",
                       cache_.Bytes(), "prepared", kind == VariantCache::Kind::kPrepared);
  return Outcome{200, "", std::move(entry)};
}

void Photos::RefreshLater(const Ask& ask, std::shared_ptr<const VariantCache::Entry> entry) {
  // One revalidation per entry, however many requests meet it past its age.
  refresher_->Queue(ask.key, [this, ask, entry = std::move(entry)] { Refresh(ask, entry); });
}

void Photos::Refresh(const Ask& ask, const std::shared_ptr<const VariantCache::Entry>& entry) {
  auto [c, err] = fs_->ReadIfNoneMatch(ask.path, entry->source_etag);
  if (err) {
    // A deleted file goes; any other failure keeps what was shown, to be asked again later.
    if (Gone(err)) {
      cache_.Erase(ask.key);
    } else {
      ReadFailure(ask.path, err);
    }
    return;
  }
  if (c.not_modified) {
    entry->checked.store(Now(), std::memory_order_relaxed);
    return;
  }
  std::string tag = c.etag.empty() ? ETagOf(c.file.content) : c.etag;
  if (!gate_.EnterVisitor()) return;
  Outcome made = Make(ask, c.file, std::move(tag), VariantCache::Kind::kVisited);
  gate_.Leave();
  if (made.status != 200) cache_.Erase(ask.key);
}

std::pair<int, bool> Photos::Prepare(const std::string& path, const std::string& listed_etag) {
  std::optional<platform::webdav::File> file;
  std::string tag;
  int made = 0;
  int last_width = 0;
  for (const int step : kWidthSteps) {
    if (step > kPreparedMaxWidth) break;
    const int width = WidthFor("w=" + std::to_string(step), options_.max_width).value_or(0);
    if (width == 0 || width == last_width) continue;
    last_width = width;
    for (const imaging::Format format : {imaging::Format::kAVIF, imaging::Format::kWebP}) {
      const Ask ask = AskFor(path, width, format);
      if (auto held = cache_.Peek(ask.key); held && SameTag(held->source_etag, listed_etag)) continue;
      if (!gate_.EnterAhead()) return {made, false};
      if (!file) {
        // One read for every variant of the file.
        auto [c, err] = fs_->ReadIfNoneMatch(path, "");
        if (err) {
          gate_.Leave();
          ReadFailure(path, err);
          return {made, false};
        }
        tag = c.etag.empty() ? ETagOf(c.file.content) : c.etag;
        file = std::move(c.file);
      }
      const Outcome outcome = Make(ask, *file, tag, VariantCache::Kind::kPrepared);
      gate_.Leave();
      // A file that cannot be converted is not tried again until it changes.
      if (outcome.status != 200) return {made, true};
      ++made;
      // The cache has no room for it beside what visitors use: the rest would fare no better,
      // and asking again next round would only cost the same conversions again.
      if (!cache_.Peek(ask.key)) return {made, true};
    }
  }
  return {made, true};
}

}  // namespace imageservice
