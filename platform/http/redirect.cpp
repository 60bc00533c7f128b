#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool HasScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i > 0;
    bool ok = IsAlpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return false;
}

// A network-path reference ("//host/...") names a host; "///x" is a path with empty segments.
bool HasHost(std::string_view url) { return url.starts_with("//") && !url.starts_with("///"); }

// The Location value travels in a header: nothing outside printable ASCII may stay raw there.
// Nor may a backslash: browsers read "/\host" as "//host", a jump to another site.
constexpr text::ByteSet kRawInLocation = text::ByteSet::Range(0x21, 0x7E) - text::ByteSet("\\");

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!HasScheme(target) && !HasHost(target)) {
    if (target.empty() || target[0] != '/') {
      std::string_view old_path = r.url ? std::string_view(r.url->path) : std::string_view();
      if (old_path.empty()) old_path = "/";
      std::string_view old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      target = std::string(old_dir) + target;
    }
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = CleanPath(target);
    if (trailing && target.back() != '/') target += '/';
    target += query;
  }

  const std::string location = text::PercentEncode(target, kRawInLocation);
  Headers& h = w.Header();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // Only a body of our own making, never after the caller chose a type for one.
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + text::EscapeHTML(location) + "\">";
    body += text::StatusText(status);
    body += "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace platform::http
