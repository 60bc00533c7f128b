// Path cleaning and the router: CleanPath's result is clean and stable, and the router either
// answers a redirect to a clean local path, a 404/405, or hands only clean paths to a handler.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/http.hpp"
#include "platform/router/router.hpp"
#include "tests/support/recorder.hpp"

namespace {

using fuzzsupport::Check;

// No empty, "." or ".." segment after the root.
bool Clean(std::string_view p) {
  if (p == "/") return true;
  if (!p.starts_with('/')) return false;
  std::string_view rest = p.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return slash == std::string_view::npos ? true : false;
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::shared_ptr<platform::router::Mux> Routes(bool* reached, std::string* seen) {
  auto mux = std::make_shared<platform::router::Mux>();
  auto handler = [reached, seen](platform::http::ResponseWriter& w, platform::http::Request& r) {
    *reached = true;
    *seen = r.url->path;
    w.WriteHeader(200);
  };
  for (const char* pattern : {"GET /css/output.css", "GET /robots.txt", "GET /{$}", "GET /{uid}", "/static/",
                              "POST /api/{id}/x", "/files/{rest...}", "/de/"}) {
    if (platform::Error err = mux->Handle(pattern, handler)) Check(false, "routes register", err.Text());
  }
  return mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = platform::http::CleanPath(in);
  Check(!cleaned.empty(), "CleanPath is never empty", in);
  Check(platform::http::CleanPath(cleaned) == cleaned, "CleanPath is stable", in);
  if (in.starts_with('/')) {
    Check(Clean(cleaned) && (cleaned == "/" || !cleaned.ends_with('/')), "rooted result is clean", cleaned);
  }

  static bool reached = false;
  static std::string seen;
  static const auto mux = Routes(&reached, &seen);
  // First byte: the method; the rest up to a NUL: the path; after it: the raw query.
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "BREW"};
  std::string method = "GET";
  if (!in.empty()) {
    method = kMethods[static_cast<unsigned char>(in[0]) % 7];
    in.remove_prefix(1);
  }
  const auto nul = in.find('\0');
  platform::http::Request r;
  r.method = method;
  r.url->path = std::string(in.substr(0, nul));
  if (nul != std::string_view::npos) r.url->raw_query = std::string(in.substr(nul + 1));
  if (r.url->path.empty() || r.url->path[0] != '/') r.url->path.insert(0, "/");
  reached = false;
  testsupport::Recorder w;
  mux->ServeHTTP(w, r);

  const int s = w.status;
  Check(s == 200 || s == 301 || s == 307 || s == 404 || s == 405, "router status", std::to_string(s));
  if (reached) Check(Clean(seen) || (seen.ends_with('/') && Clean(seen.substr(0, seen.size() - 1))), "handlers see clean paths", seen);
  if (s == 301 || s == 307) {
    const std::string_view loc = w.header.Get("Location");
    Check(!fuzzsupport::HasLineBreak(loc), "no line break in Location", loc);
    Check(loc.starts_with('/') && !loc.starts_with("//") && !loc.starts_with("/\\"), "redirect stays on the site", loc);
  }
  return 0;
}
