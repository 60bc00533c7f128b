#include "internal/templer/middleware.hpp"

#include <string>
#include <utility>

#include "platform/log/log.hpp"

namespace templer {

platform::http::Handler Middleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    // A copy: the language wrapper later rewrites the shared URL record in place, and the
    // pages need the path with its language.
    platform::http::Request inner = r.WithContext(r.ctx.WithValue(ctxKey{0}, std::string(r.url->path)));
    next(w, inner);
  };
}

std::string Path(const platform::context::Context& ctx) {
  const std::string* path = ctx.Value<std::string>(ctxKey{0});
  if (path == nullptr) {
    platform::log::Error("could not extract request path from context");
    return std::string();
  }
  std::string_view rest = *path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace templer
