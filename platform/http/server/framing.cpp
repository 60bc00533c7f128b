#include "platform/http/server/framing.hpp"

#include <algorithm>
#include <string>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

constexpr Refusal kBadRequest{400, "400 Bad Request"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 2.3 unreserved and 2.2 sub-delims.
bool IsHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 9110 7.2: Host = uri-host [ ":" port ]; uri-host is an IP-literal in brackets or a
// reg-name (which covers IPv4 addresses); the empty value is allowed.
bool IsValidHost(std::string_view v) {
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    const auto close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      if (!IsHostChar(c) && c != ':') return false;
    }
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !IsHexDigit(v[i + 1]) || !IsHexDigit(v[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!IsHostChar(v[i])) return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end(), IsDigit);
}

// RFC 9112 6.1: the server frames "chunked" only, as the final coding, once; any other coding
// is one it does not implement (501).
Refusal CheckTransferCodings(const Headers& fields) {
  int codings = 0, chunked = 0, unknown = 0;
  bool chunked_last = false;
  for (std::string_view value : fields.Values("Transfer-Encoding")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view element = text::TrimOWS(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (element.empty()) continue;  // RFC 9110 5.6.1: empty list elements do not count
      ++codings;
      chunked_last = text::EqualFold(element, "chunked");
      if (chunked_last) {
        ++chunked;
        continue;
      }
      if (!text::IsToken(text::TrimOWS(element.substr(0, element.find(';'))))) return kBadRequest;
      ++unknown;
    }
  }
  if (codings == 0 || chunked > 1 || (chunked == 1 && !chunked_last)) return kBadRequest;
  if (unknown > 0) return {501, "501 Not Implemented"};
  return {};
}

}  // namespace

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.substr(n, 2) == "\r\n") n += 2;
  return n;
}

VersionCheck CheckVersion(std::span<char> line) {
  const std::string_view text(line.data(), line.size());
  // HTTP-version = "HTTP/" DIGIT "." DIGIT, after the last space.
  if (text.size() < 9 || text[text.size() - 9] != ' ') return VersionCheck::kPass;
  const std::string_view version = text.substr(text.size() - 8);
  if (!version.starts_with("HTTP/") || !IsDigit(version[5]) || version[6] != '.' || !IsDigit(version[7])) {
    return VersionCheck::kPass;
  }
  if (version[5] >= '2') return VersionCheck::kTooNew;
  if (version[5] == '1' && version[7] > '1') line[line.size() - 1] = '1';
  return VersionCheck::kPass;
}

Refusal CheckFraming(const Headers& fields, int minor) {
  // RFC 9112 3.2: 400 for more than one Host line or an invalid Host value.
  int hosts = 0;
  for (const auto& [name, value] : fields.Fields()) {
    if (!text::EqualFold(name, "Host")) continue;
    if (++hosts > 1 || !IsValidHost(value)) return kBadRequest;
  }

  if (!fields.Has("Transfer-Encoding")) return {};
  // RFC 9112 6.1: Transfer-Encoding in an HTTP/1.0 request is a faulty framing; 6.3: beside a
  // Content-Length it may be a smuggling attempt. Both end the connection after the answer.
  if (minor == 0 || fields.Has("Content-Length")) return kBadRequest;
  return CheckTransferCodings(fields);
}

}  // namespace platform::http
