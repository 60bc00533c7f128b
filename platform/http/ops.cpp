#include "platform/http/ops.hpp"

#include <chrono>
#include <utility>

namespace platform::http {

namespace {

constexpr int kLowest = 100, kStatuses = 500;

// Notes the status the handler sent, or the 200 that its first write implies.
class StatusWriter final : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  Error Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(bytes);
  }
  Error Flush() override {
    if (status_ == 0) status_ = 200;
    return w_.Flush();
  }
  Error WriteImmutable(std::string_view bytes, std::uint64_t identity) override {
    if (status_ == 0) status_ = 200;
    return w_.WriteImmutable(bytes, identity);
  }
  // An answer the handler left empty goes out as 200.
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  ResponseWriter& w_;
  int status_ = 0;
};

void Plain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace

RequestMeter::RequestMeter(std::vector<std::string> classes, Classify classify)
    : classes_(std::move(classes)), classify_(std::move(classify)), answers_(classes_.size() * kStatuses) {
  for (std::size_t i = 0; i < classes_.size(); ++i) latency_.push_back(std::make_unique<metrics::Histogram>());
}

Handler RequestMeter::Wrap(std::shared_ptr<RequestMeter> meter, Handler next) {
  return [meter = std::move(meter), next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto start = std::chrono::steady_clock::now();
    StatusWriter sw(w);
    next(sw, r);
    meter->count(r, sw.status(), std::chrono::steady_clock::now() - start);
  };
}

void RequestMeter::count(const Request& r, int status, std::chrono::nanoseconds took) {
  const std::size_t c = classify_(r, status);
  if (c >= classes_.size() || status < kLowest || status >= kLowest + kStatuses) return;
  answers_.Add(c * kStatuses + static_cast<std::size_t>(status - kLowest));
  latency_[c]->Observe(took);
}

void RequestMeter::Write(metrics::Text& out, std::string_view prefix) const {
  const std::string requests = std::string(prefix) + "_http_requests_total";
  out.Family(requests, "counter", "Answered requests, by route class and status.");
  for (std::size_t c = 0; c < classes_.size(); ++c) {
    for (int s = 0; s < kStatuses; ++s) {
      const std::int64_t n = answers_.Sum(c * kStatuses + static_cast<std::size_t>(s));
      if (n == 0) continue;
      const std::string code = std::to_string(kLowest + s);
      out.Sample(requests, {{"route", classes_[c]}, {"code", code}}, n);
    }
  }
  const std::string duration = std::string(prefix) + "_http_request_duration_seconds";
  out.Family(duration, "histogram", "Time from the request's head to the handler's return, by route class.");
  for (std::size_t c = 0; c < classes_.size(); ++c) out.Histogram(duration, {{"route", classes_[c]}}, latency_[c]->Read());
}

Handler OpsHandler(OpsRoutes routes) {
  return [routes = std::move(routes)](ResponseWriter& w, Request& r) {
    const std::string& path = r.url->path;
    if (path != "/livez" && path != "/readyz" && path != "/metrics") return Plain(w, 404, "not found\n");
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return Plain(w, 405, "method not allowed\n");
    }
    if (path == "/livez") return Plain(w, 200, "ok\n");
    if (path == "/readyz") {
      const Error err = routes.ready ? routes.ready() : Error();
      return err ? Plain(w, 503, err.Text() + "\n") : Plain(w, 200, "ready\n");
    }
    metrics::Text text;
    if (routes.metrics) routes.metrics(text);
    w.Header().Set("Content-Type", metrics::Text::kContentType);
    w.Header().Set("Cache-Control", "no-store");
    w.Write(text.str());
  };
}

}  // namespace platform::http
