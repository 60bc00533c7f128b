#include "internal/ops/ops.hpp"

#include <string>
#include <utility>

namespace ops {

namespace http = platform::http;
namespace webdav = platform::webdav;

platform::Error Ready(const Sources& sources) {
  if (sources.content) {
    const auto last = sources.content->GetStats().last_answer;
    if (last.time_since_epoch().count() != 0 && platform::cache::OrSteady(sources.clock)() - last <= kAnswerFresh) {
      return {};
    }
  }
  if (sources.cache_answers && sources.cache_answers()) return {};
  if (!sources.content) return platform::NewError("no content server");
  if (platform::Error err = sources.content->Connect()) {
    return platform::NewError("content server did not answer within " + std::to_string(kAnswerFresh.count()) +
                              " s and the cache cannot answer: " + err.Text());
  }
  return {};
}

void WriteMetrics(const Sources& sources, platform::metrics::Text& out) {
  out.Family("quillmere_build_info", "gauge", "The program's version, as the value's label.");
  out.Sample("quillmere_build_info", {{"version", SITE_VERSION}}, std::int64_t{1});
  if (sources.meter) sources.meter->Write(out, "quillmere");
  if (sources.open_connections) {
    out.Family("quillmere_http_open_connections", "gauge", "Connections accepted and not yet ended.");
    out.Sample("quillmere_http_open_connections", {}, sources.open_connections());
  }
  if (sources.content) {
    const webdav::Client::Stats stats = sources.content->GetStats();
    out.Family("quillmere_content_requests_total", "counter", "Requests to the content server, by outcome.");
    for (int i = 0; i < webdav::Client::kOutcomes; ++i) {
      out.Sample("quillmere_content_requests_total", {{"outcome", webdav::Client::kOutcomeNames[i]}}, stats.requests[i]);
    }
    out.Family("quillmere_content_request_duration_seconds", "histogram",
               "Time of a request to the content server, its last attempt when it was sent again.");
    out.Histogram("quillmere_content_request_duration_seconds", {}, stats.latency);
  }
  if (sources.families) sources.families(out);
}

std::unique_ptr<http::Server> NewServer(const settings::Settings& s, Sources sources) {
  if (s.ops_addr.empty()) return nullptr;
  auto shared = std::make_shared<const Sources>(std::move(sources));
  http::ServerOptions options;
  options.addr = s.ops_addr;
  options.handler = http::OpsHandler({
      .ready = [shared] { return Ready(*shared); },
      .metrics = [shared](platform::metrics::Text& out) { WriteMetrics(*shared, out); },
  });
  return std::make_unique<http::Server>(std::move(options));
}

}  // namespace ops
