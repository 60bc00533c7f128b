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

}  // namespace

std::string Variant(const platform::http::Request& r) {
  return std::string(partial(r) ? "partial " : "document ") + std::string(chooseCoding(r));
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
  compress::ResponseWriter encoded(w, coding, coding == compress::kBrotli ? kBrotliQuality : kGzipLevel,
                                   kMinCompressed, "text/html; charset=utf-8");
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
