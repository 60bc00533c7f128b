#include "web/layouts/render.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/compress/writer.hpp"
#include "platform/http/encoding.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace layouts {
namespace {

namespace compress = platform::compress;
namespace html = platform::html;
namespace http = platform::http;
namespace log = platform::log;
namespace text = platform::text;

// Pages are compressed as they are rendered. Brotli at quality 4 is faster than gzip at its
// default level 6 on a rendered page and smaller (bench_micro, BM_Home100Compressed), so it
// comes first; gzip serves the clients without it.
constexpr int kBrotliQuality = 4;
constexpr int kGzipLevel = 6;
// An answer that a cache keeps is compressed once for many requests: quality 5 makes a
// 1,000-page home page about a quarter smaller than 4 for some 3 ms more (see the README's
// content cache). gzip gains too little above 6 to change.
constexpr int kKeptBrotliQuality = 5;
// Below this an answer goes out as it is: the coding's own bytes would eat most of the gain.
constexpr std::size_t kMinCompressed = 1024;

// One write, so that the lines of concurrent renders never interleave, and no buffering, so the
// line is out before the page is.
void trace(bool withLayout) {
  const std::string_view line = withLayout ? "layout:  true\n" : "layout:  false\n";
  while (::write(STDOUT_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

bool partial(const http::Request& r) { return r.header->Get("HX-Request") == "true"; }

std::string_view chooseCoding(const http::Request& r) {
  return http::ChooseEncoding(*r.header, {compress::kBrotli, compress::kGzip});
}

int level(std::string_view coding, const platform::context::Context& ctx) {
  if (coding != compress::kBrotli) return kGzipLevel;
  return compress::Keeping(ctx) ? kKeptBrotliQuality : kBrotliQuality;
}

// Between the encoder and the client: the handler's tag goes out weak, the answer's meaning
// is the same in every coding.
class Weakened final : public http::ResponseWriter {
 public:
  explicit Weakened(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    weaken();
    w_.WriteHeader(status);
  }
  platform::Error Write(std::string_view bytes) override {
    weaken();
    return w_.Write(bytes);
  }
  platform::Error Flush() override {
    weaken();
    return w_.Flush();
  }

 private:
  void weaken() {
    if (done_) return;
    done_ = true;
    http::Headers& h = w_.Header();
    const std::string_view tag = h.Get("ETag");
    if (!tag.empty() && !tag.starts_with("W/")) h.Set("ETag", "W/" + std::string(tag));
  }

  http::ResponseWriter& w_;
  bool done_ = false;
};

}  // namespace

std::string Variant(const platform::http::Request& r) {
  return std::string(partial(r) ? "partial " : "document ") + std::string(chooseCoding(r));
}

std::string_view Coding(const platform::http::Request& r) { return chooseCoding(r); }

platform::http::Handler Compressed(platform::http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Add("Vary", "Accept-Encoding");
    const std::string_view coding = chooseCoding(r);
    if (coding == http::kIdentity) return next(w, r);
    Weakened weakened(w);
    compress::ResponseWriter encoded(weakened, coding, level(coding, r.ctx), kMinCompressed,
                                     "application/octet-stream");
    next(encoded, r);
    // The end of the stream fails only when the client's connection did: no fault of the site's.
    if (platform::Error err = encoded.Close()) log::Debug("client left while compressing", "err", err);
  };
}

void Render(const platform::context::Context& ctx, platform::http::ResponseWriter& w,
            const platform::http::Request& r, html::Component component, Head head, int status) {
  trace(!text::QueryValue(r.url->raw_query, "c"));

  const std::string_view hx = r.header->Get("HX-Request");
  log::Debug("HX-Request", "value", hx);

  // The document and the partial answer share one URL, each plain or compressed as the client
  // accepts: a cache must keep them all apart.
  w.Header().Add("Vary", kVary);
  const std::string_view coding = chooseCoding(r);
  compress::ResponseWriter encoded(w, coding, level(coding, ctx), kMinCompressed, "text/html; charset=utf-8");
  if (status != 200) encoded.WriteHeader(status);

  html::ResponseOutput out(encoded);
  platform::context::Context renderCtx = ctx;
  platform::Error err;
  if (partial(r)) {
    err = component.Render(renderCtx, out);
  } else {
    renderCtx = html::WithChildren(ctx, std::move(component));
    err = Base(std::move(head)).Render(renderCtx, out);
  }
  // The end of the compressed stream; a failure of the render came first and is the one told.
  const platform::Error closeErr = encoded.Close();
  if (!err) err = closeErr;
  // A client that left is no fault of the site's.
  if (Is(err, platform::context::ErrCanceled)) {
    log::Debug("client left while rendering", "err", err);
  } else if (err) {
    log::Error("error while rendering component", "err", err, "ctx", renderCtx.String());
  }
}

}  // namespace layouts
