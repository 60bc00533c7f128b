#include "platform/http/requestlog.hpp"

#include <chrono>
#include <utility>

#include "platform/log/log.hpp"

namespace platform::http {

Handler LogRequests(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log::Info("request", "method", r.method, "path", r.url->path, "duration", elapsed);
  };
}

}  // namespace platform::http
