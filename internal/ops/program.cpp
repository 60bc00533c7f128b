#include "internal/ops/program.hpp"

#include <utility>

#include "platform/log/log.hpp"

namespace ops {

namespace http = platform::http;

std::shared_ptr<platform::webdav::Client> ContentClient(const settings::Settings& s) {
  auto client = platform::webdav::Client::New(settings::ContentURL(s), std::string(settings::kContentUser), s.test_pw,
                                              {.ca_file = s.content_ca_file});
  if (platform::Error err = client->Connect()) platform::log::Error("could not connect webdavClient", "err", err);
  return client;
}

http::Listeners Assemble(const settings::Settings& s, Program p) {
  http::ServerOptions options;
  options.addr = ":" + std::to_string(p.port);
  options.handler = std::move(p.handler);
  if (s.server_loops) {
    options.core = http::ServerCore::kEventLoop;
    options.threads = *s.server_loops;
  }
  http::Listeners out;
  if (s.ops_addr.empty()) {
    // Without an ops listener nothing is counted, and the answers are not wrapped at all.
    out.main = std::make_unique<http::Server>(std::move(options));
    return out;
  }
  auto meter = std::make_shared<http::RequestMeter>(std::move(p.route_classes), std::move(p.classify));
  options.handler = http::RequestMeter::Wrap(meter, std::move(options.handler));
  p.sources.meter = std::move(meter);
  out.main = std::make_unique<http::Server>(std::move(options));
  // The ops listener reads the main server: Listeners holds it second, so it ends first.
  p.sources.open_connections = [main = out.main.get()] { return static_cast<std::int64_t>(main->OpenConnections()); };
  out.ops = NewServer(s, std::move(p.sources));
  return out;
}

}  // namespace ops
