// A whole request as bytes through the server's own connection code on both cores (parsing,
// limits, framing) and the site's real handler chain: request log, request path, static routes,
// router, language wrapper, file server and the page routes. The content server is an https
// port where nothing listens, so page routes fail fast the way they do when it is down.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/server/server.hpp"
#include "internal/settings/settings.hpp"
#include "platform/http/inprocess.hpp"
#include "platform/log/log.hpp"
#include "tests/support/process.hpp"

namespace {

platform::http::Handler* site = nullptr;
platform::http::ServerOptions limits;
platform::http::ServerOptions loop_limits;

// Every answer head on the wire: a status line, then fields without stray control bytes.
void CheckHeads(std::string_view out) {
  using fuzzsupport::Check;
  if (out.empty()) return;  // a clean close
  Check(out.starts_with("HTTP/1.1 "), "answer starts with a status line", out.substr(0, 64));
  const auto end = out.find("\r\n\r\n");
  Check(end != std::string_view::npos, "answer head is complete", out.substr(0, 256));
  std::string_view head = out.substr(0, end);
  const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  Check(status >= 200 && status <= 599, "final status code", head.substr(0, 64));
  // Every answer, the server's own refusals too, carries Date.
  Check(head.find("\r\nDate: ") != std::string_view::npos, "answer carries Date", head);
  // A redirect of ours never sends the browser to another host.
  if (auto at = head.find("\r\nLocation: "); at != std::string_view::npos) {
    const std::string_view loc = head.substr(at + 12, head.find("\r\n", at + 2) - (at + 12));
    Check(!loc.starts_with("//") && !loc.starts_with("/\\"), "Location stays on the site", loc);
  }
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\r') {
      Check(i + 1 < head.size() && head[i + 1] == '\n', "CR only before LF", head);
    } else if (c == '\n') {
      Check(i > 0 && head[i - 1] == '\r', "LF only after CR", head);
    } else {
      Check((c >= 0x20 && c != 0x7F) || c == '\t', "no control bytes in the head", head);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As both programs run: a loop sends the embedded files with sendfile, which cannot be told
  // not to raise SIGPIPE at a peer that closed.
  std::signal(SIGPIPE, SIG_IGN);
  static settings::Settings s = settings::Load([](const char*) { return std::nullopt; });
  // A port free at start, where nothing listens: connections to it are refused.
  s.content_origin = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
  platform::log::SetSink([](std::string_view) {});
  site = new platform::http::Handler(server::Server{s}.RegisterRoutes());
  limits.read_timeout = std::chrono::milliseconds(2000);
  limits.write_timeout = std::chrono::milliseconds(2000);
  limits.idle_timeout = std::chrono::milliseconds(2000);
  limits.max_header_bytes = 32 * 1024;  // small enough for inputs to reach the 431 path
  loop_limits = limits;
  loop_limits.core = platform::http::ServerCore::kEventLoop;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  // Each core reads requests its own way: the loop's reads as bytes arrive, a thread's as it waits.
  CheckHeads(platform::http::ServeBytes(*site, request, limits));
  CheckHeads(platform::http::ServeBytes(*site, request, loop_limits));
  return 0;
}
