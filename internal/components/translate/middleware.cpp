// The language wrapper of Service.
#include "internal/components/translate/resource.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "internal/components/translate/context.hpp"
#include "platform/http/http.hpp"

namespace translate {
namespace {

namespace http = platform::http;

// The next non-empty piece of `path` at or after `pos`, with `pos` moved past it; empty when
// none is left.
std::string_view NextSegment(std::string_view path, size_t& pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  const size_t start = pos;
  while (pos < path.size() && path[pos] != '/') ++pos;
  return path.substr(start, pos - start);
}

}  // namespace

http::Handler Service::Middleware(http::Handler next) const {
  return [self = shared_from_this(), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view path = r.url->path;
    size_t pos = 0;
    const std::string_view first = NextSegment(path, pos);
    if (first.empty() || !self->Supports(first)) {
      std::string target = "/";
      target += self->detectLanguage(r.header->Get("Accept-Language"));
      target += path;
      if (!r.url->raw_query.empty()) {
        target += '?';
        target += r.url->raw_query;
      }
      // The target follows Accept-Language: a shared cache must keep one redirect per value.
      w.Header().Add("Vary", "Accept-Language");
      // Every method alike: the redirect reply itself decides on type and body.
      http::Redirect(w, r, target, 302);
      return;
    }

    std::string lang(first);
    std::string rest;
    rest.reserve(path.size() - pos + 1);
    for (std::string_view seg = NextSegment(path, pos); !seg.empty(); seg = NextSegment(path, pos)) {
      rest += '/';
      rest += seg;
    }
    if (rest.empty()) rest = "/";
    // In place: the URL record is shared, so the wrappers outside this one see the path
    // without its language once the inner handlers have run.
    r.url->path = std::move(rest);

    http::Request inner = r.WithContext(
        r.ctx.WithValue(kServiceKey, self.get()).WithValue(kLanguageKey, std::move(lang)));
    next(w, inner);
  };
}

}  // namespace translate
