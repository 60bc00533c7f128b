// The redirect reply's "Location": printable ASCII only, and a local target stays local
// (never a network-path reference a browser would send to another host).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/http.hpp"
#include "tests/support/recorder.hpp"

namespace {

bool HasScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i > 0;
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static constexpr int kStatus[] = {301, 302, 303, 307, 308};
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST"};
  int status = 302;
  std::string method = "GET";
  if (!in.empty()) {
    const auto b = static_cast<unsigned char>(in[0]);
    status = kStatus[b % 5];
    method = kMethods[(b / 5) % 3];
    in.remove_prefix(1);
  }
  // The request path, a NUL, then the redirect target.
  const auto nul = in.find('\0');
  platform::http::Request r;
  r.method = method;
  std::string_view url = in;
  if (nul != std::string_view::npos) {
    r.url->path = "/" + std::string(in.substr(0, nul));
    url = in.substr(nul + 1);
  } else {
    r.url->path = "/de/x";
  }
  testsupport::Recorder w;
  platform::http::Redirect(w, r, url, status);

  Check(w.status == status, "status as asked");
  const std::string_view loc = w.header.Get("Location");
  for (char c : loc) {
    const auto u = static_cast<unsigned char>(c);
    Check(u > 0x20 && u < 0x7F, "Location is printable ASCII", loc);
  }
  const bool local = !HasScheme(url) && !(url.starts_with("//") && !url.starts_with("///"));
  if (local) {
    Check(loc.starts_with('/'), "a local target is a path", loc);
    Check(!loc.starts_with("//") && !loc.starts_with("/\\"), "a local target stays on this host", loc);
  }
  if (method == "GET") Check(w.body.find('<', 1) == std::string::npos || w.body.starts_with("<a href=\""), "one-link body", w.body);
  return 0;
}
