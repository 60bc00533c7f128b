#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform::text {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Decode(std::string_view in, bool plus_is_blank) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

constexpr ByteSet kHTMLSpecial("&'<>\"");

#ifdef __SSE2__
// A bit per byte of the sixteen at `p` that escaping replaces.
inline unsigned SpecialMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

}  // namespace

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(s[i]) != ToLower(prefix[i])) return false;
  }
  return true;
}

bool IsTokenChar(char c) { return kTokenChars.Has(c); }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> ParseWhole(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;  // from_chars takes a '-'
  std::int64_t n = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, n);
  if (ec != std::errc() || ptr != end || n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  const auto n = ParseWhole(s, 0, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::string PercentEncode(std::string_view in, const ByteSet& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    if (keep.Has(ch)) {
      out += ch;
    } else {
      const auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view in) { return Decode(in, false); }

std::optional<std::string> PercentDecodeQuery(std::string_view in) { return Decode(in, true); }

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    if (PercentDecodeQuery(pair.substr(0, eq)) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    if (auto value = PercentDecodeQuery(pair.substr(eq + 1))) return value;
  }
  return std::nullopt;
}

std::string_view HTMLReplacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    default: return {};
  }
}

// Sixteen bytes at a time where the processor allows, as most text has nothing to replace;
// the last few bytes are checked in one more block too, never byte by byte.
std::size_t NextHTMLSpecial(std::string_view in, std::size_t from) {
  std::size_t i = from;
  const std::size_t n = in.size();
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = SpecialMask(in.data() + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i >= n) return n;
  unsigned mask;
  if (n >= 16) {
    // The final sixteen bytes, of which the first were already checked.
    const std::size_t at = n - 16;
    mask = SpecialMask(in.data() + at) >> (i - at);
  } else {
    alignas(16) char block[16] = {};
    std::memcpy(block, in.data() + i, n - i);
    mask = SpecialMask(block) & ((1u << (n - i)) - 1);
  }
  return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
#else
  for (; i < n; ++i) {
    if (kHTMLSpecial.Has(in[i])) return i;
  }
  return n;
#endif
}

void AppendEscapedHTML(std::string& out, std::string_view in) {
  for (char c : in) {
    if (kHTMLSpecial.Has(c)) {
      out += HTMLReplacement(c);
    } else {
      out += c;
    }
  }
}

std::string EscapeHTML(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendEscapedHTML(out, in);
  return out;
}

namespace {

// The code point of the UTF-8 sequence that is all of `s`, or nullopt when `s` is not exactly
// one valid sequence.
std::optional<char32_t> OneCodePoint(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  static constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  static constexpr unsigned char kLeadMark[] = {0x00, 0xC0, 0xE0, 0xF0};
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  const std::size_t n = s.size() - 1;
  if ((b(0) & ~kLeadBits[n]) != kLeadMark[n]) return std::nullopt;
  char32_t c = b(0) & kLeadBits[n];
  for (std::size_t i = 1; i <= n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// The length of the white space character that `s` begins (at_end: ends) with, 0 for none.
std::size_t SpaceLength(std::string_view s, bool at_end) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(4, s.size()); ++n) {
    const auto c = OneCodePoint(at_end ? s.substr(s.size() - n) : s.substr(0, n));
    if (c) return IsUnicodeSpace(*c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (const std::size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (const std::size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `in` when it encodes a character that XML
// 1.0 allows (2.2 Char), else 0.
std::size_t xmlCharLength(std::string_view in) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const auto cont = [&](std::size_t i) { return i < in.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned c0 = b(0);
  if (c0 < 0x80) return (c0 >= 0x20 || c0 == '\t' || c0 == '\n' || c0 == '\r') ? 1 : 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendEscapedXML(std::string& out, std::string_view in) {
  while (!in.empty()) {
    const std::size_t n = xmlCharLength(in);
    if (n == 0) {
      out += kReplacementCharacter;
      in.remove_prefix(1);
    } else if (n == 1 && kHTMLSpecial.Has(in.front())) {
      out += HTMLReplacement(in.front());
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
}

std::string EscapeXML(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendEscapedXML(out, in);
  return out;
}

namespace {

// xmlCharLength, and 0 also for DEL, C1 controls and noncharacters.
std::size_t textCharLength(std::string_view in) {
  const std::size_t n = xmlCharLength(in);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  if (n == 1) return b(0) == 0x7F ? 0 : 1;
  if (n == 2) return b(0) == 0xC2 && b(1) < 0xA0 ? 0 : 2;  // U+0080 to U+009F
  if (n == 3) {
    const unsigned cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return cp >= 0xFDD0 && cp <= 0xFDEF ? 0 : 3;
  }
  if (n == 4) return (b(1) & 0x0F) == 0x0F && (b(2) & 0x3F) == 0x3F && (b(3) & 0x3E) == 0x3E ? 0 : 4;  // U+xFFFE/F
  return 0;
}

}  // namespace

bool ReplaceInvalidText(std::string& s) {
  std::size_t at = 0;
  for (std::size_t n; at < s.size() && (n = textCharLength(std::string_view(s).substr(at))) != 0;) at += n;
  if (at == s.size()) return false;
  std::string out(s, 0, at);
  out.reserve(s.size() + 16);
  for (std::string_view in = std::string_view(s).substr(at); !in.empty();) {
    const std::size_t n = textCharLength(in);
    if (n == 0) {
      out += kReplacementCharacter;
      in.remove_prefix(1);
    } else {
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  s = std::move(out);
  return true;
}

namespace {

std::optional<std::chrono::sys_seconds> civil(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t hh = 0,
                                              std::int64_t mm = 0, std::int64_t ss = 0) {
  using namespace std::chrono;
  const year_month_day day{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
  if (!day.ok()) return std::nullopt;
  return sys_seconds(sys_days(day)) + hours(hh) + minutes(mm) + seconds(ss);
}

// The pieces of `s` between `sep`, exactly `N` of them.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split(std::string_view s, char sep) {
  std::array<std::string_view, N> parts;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t at = i + 1 < N ? s.find(sep) : std::string_view::npos;
    if (i + 1 < N && at == std::string_view::npos) return std::nullopt;
    parts[i] = s.substr(0, at);
    s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  }
  if (parts[N - 1].find(sep) != std::string_view::npos) return std::nullopt;
  return parts;
}

// RFC 9110 5.6.7: the names of an IMF-fixdate, Sunday and January first.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHTTPDate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss clock(t - day);
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02lld GMT",
                              kDays[weekday(day).c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                              kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                              static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                              static_cast<long long>(clock.seconds().count()));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view s) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed widths throughout.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto dayName = std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3));
  const auto monthName = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  const auto clock = split<3>(s.substr(17, 8), ':');
  if (dayName == std::end(kDays) || monthName == std::end(kMonths) || !clock) return std::nullopt;
  const auto d = ParseWhole(s.substr(5, 2), 1, 31), y = ParseWhole(s.substr(12, 4), 0, 9999);
  const auto hh = ParseWhole((*clock)[0], 0, 23), mm = ParseWhole((*clock)[1], 0, 59), ss = ParseWhole((*clock)[2], 0, 60);
  if (!d || !y || !hh || !mm || !ss || (*clock)[0].size() != 2 || (*clock)[1].size() != 2 || (*clock)[2].size() != 2) {
    return std::nullopt;
  }
  const auto t = civil(*y, static_cast<int>(monthName - std::begin(kMonths)) + 1, *d, *hh, *mm, *ss);
  // The day name must be the date's own.
  if (!t || weekday(floor<days>(*t)).c_encoding() != static_cast<unsigned>(dayName - std::begin(kDays))) {
    return std::nullopt;
  }
  return t;
}

std::optional<std::chrono::sys_seconds> ParseDay(std::string_view s) {
  using namespace std::chrono;
  const auto parts = split<3>(s, '-');
  if (!parts || (*parts)[0].size() != 4 || (*parts)[1].size() != 2 || (*parts)[2].size() != 2) return std::nullopt;
  const auto y = ParseWhole((*parts)[0], 0, 9999), m = ParseWhole((*parts)[1], 1, 12), d = ParseWhole((*parts)[2], 1, 31);
  if (!y || !m || !d) return std::nullopt;
  return civil(*y, *m, *d);
}

std::string RFC3339(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss clock(t - day);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                              static_cast<int>(clock.seconds().count()));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace platform::text
