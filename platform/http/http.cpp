#include "platform/http/http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// RFC 3986 3.3: pchar (unreserved, sub-delims, ":" and "@"), and "/" between segments.
constexpr text::ByteSet kPathChars = text::kUnreserved | text::kSubDelims | text::ByteSet(":@/");

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return text::EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (text::EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The field keeps the place of its first occurrence.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return text::EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second.assign(value);
  auto pos = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + pos + 1, fields_.end(),
                               [&](const auto& f) { return text::EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return text::EqualFold(f.first, name); }),
                fields_.end());
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::string(value));
}

Request Request::WithContext(context::Context next) const {
  Request copy = *this;  // the shared_ptr copies share url and header
  copy.ctx = std::move(next);
  return copy;
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set for the body that was meant to go out would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

std::string EscapePath(std::string_view path) { return text::PercentEncode(path, kPathChars); }

std::string EscapePathSegment(std::string_view segment) {
  return text::PercentEncode(segment, kPathChars - text::ByteSet("/"));
}

namespace {

// A rooted path without an empty, "." or ".." element and without a trailing slash: its own
// clean form, as almost every request's path is.
bool IsCleanRooted(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i + 1, j - i - 1);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (IsCleanRooted(path)) return std::string(path);
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements kept in an unrooted path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace platform::http

namespace platform::http {

std::string EscapedPath(const URL& url) {
  if (!url.raw_path.empty()) {
    if (url.raw_path.find('%') == std::string::npos) {
      if (url.raw_path == url.path) return url.raw_path;
    } else if (std::optional<std::string> decoded = text::PercentDecode(url.raw_path); decoded == url.path) {
      return url.raw_path;
    }
  }
  return EscapePath(url.path);
}

bool NoneMatch(std::string_view if_none_match, std::string_view etag) {
  return text::AnyListElement(if_none_match, [&](std::string_view item) {
    return item == "*" || Weakless(item) == Weakless(etag);
  });
}

bool NotModified(const Headers& request, std::string_view etag,
                 std::optional<std::chrono::sys_seconds> modified) {
  if (request.Has("If-None-Match")) return NoneMatch(request.Get("If-None-Match"), etag);
  if (!modified || !request.Has("If-Modified-Since")) return false;
  const auto since = text::ParseHTTPDate(request.Get("If-Modified-Since"));
  return since && *modified <= *since;
}

std::string_view Weakless(std::string_view etag) { return etag.starts_with("W/") ? etag.substr(2) : etag; }

std::string_view OpaqueTag(std::string_view etag) {
  etag = Weakless(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
  return etag;
}

namespace {

bool LoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

}  // namespace

bool LoopbackOnly(std::string_view addr) {
  std::string host(addr.substr(0, std::min(addr.rfind(':'), addr.size())));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) loopback = loopback && LoopbackAddress(ai->ai_addr);
  ::freeaddrinfo(found);
  return loopback;
}

std::uint64_t NewImmutableIdentity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed) | (std::uint64_t{1} << 63);
}

}  // namespace platform::http
