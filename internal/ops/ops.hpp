#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/settings/settings.hpp"
#include "platform/cache/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/http/ops.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/webdav/client.hpp"

// The ops listener that both programs open on OPS_ADDR: health for a balancer or a monitor,
// and the figures of what the program did.
namespace ops {

// How long an answer of the content server counts as a sign that it is there.
inline constexpr std::chrono::seconds kAnswerFresh{30};

struct Sources {
  std::shared_ptr<platform::http::RequestMeter> meter = {};
  std::shared_ptr<platform::webdav::Client> content = {};
  // True while the program's own cache can answer without the content server; may be empty.
  std::function<bool()> cache_answers = {};
  // The main server's open connections; may be empty.
  std::function<std::int64_t()> open_connections = {};
  // Further families of the program (its caches, its image conversions); may be empty.
  std::function<void(platform::metrics::Text&)> families = {};
  // The time the content server's last answer is held against; empty: the steady clock.
  platform::cache::Clock clock = {};
};

// Ready when the content server answered within kAnswerFresh, or the cache can answer; else
// the content server is asked once now, and its failure is the reason.
platform::Error Ready(const Sources& sources);

// Every family: the build, the meter's answers, the open connections, the content server
// requests, then the program's own.
void WriteMetrics(const Sources& sources, platform::metrics::Text& out);

// The ops listener on `s.ops_addr`, a thread per connection so that a slow readiness probe
// holds no one else up; null when OPS_ADDR is not set.
std::unique_ptr<platform::http::Server> NewServer(const settings::Settings& s, Sources sources);

}  // namespace ops
