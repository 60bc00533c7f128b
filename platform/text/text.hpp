#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text helpers that several layers share: ASCII case folding, token characters, percent-encoding,
// HTML and XML escaping, dates as protocols write them and the HTTP status texts. Bytes outside
// ASCII are plain bytes here: no locale takes part, so an answer never depends on the machine's
// settings.
namespace platform::text {

// ---- case folding (ASCII only) ------------------------------------------------------------

char ToLower(char c);
std::string ToLower(std::string_view s);
// Whether `s` begins with `prefix`, A-Z folded to a-z in both.
bool HasPrefixFold(std::string_view s, std::string_view prefix);
// Equal once A-Z are folded to a-z. Inline: most calls compare field names of other lengths.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && HasPrefixFold(a, b);
}

// ---- byte sets ----------------------------------------------------------------------------

// A set of byte values, made at compile time: ByteSet("-._~") | kAlnum.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view members) {
    for (char c : members) add(static_cast<unsigned char>(c));
  }
  // The bytes from `lo` to `hi`, both included.
  static constexpr ByteSet Range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned c = lo; c <= hi; ++c) s.add(static_cast<unsigned char>(c));
    return s;
  }

  constexpr bool Has(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return (words_[u >> 6] >> (u & 63)) & 1;
  }
  constexpr ByteSet operator|(const ByteSet& o) const {
    ByteSet s;
    for (int i = 0; i < 4; ++i) s.words_[i] = words_[i] | o.words_[i];
    return s;
  }
  // The bytes of this set that are not in `o`.
  constexpr ByteSet operator-(const ByteSet& o) const {
    ByteSet s;
    for (int i = 0; i < 4; ++i) s.words_[i] = words_[i] & ~o.words_[i];
    return s;
  }

 private:
  constexpr void add(unsigned char c) { words_[c >> 6] |= std::uint64_t{1} << (c & 63); }

  std::uint64_t words_[4] = {};
};

inline constexpr ByteSet kAlnum = ByteSet::Range('a', 'z') | ByteSet::Range('A', 'Z') | ByteSet::Range('0', '9');
// RFC 3986 2.3 and 2.2.
inline constexpr ByteSet kUnreserved = kAlnum | ByteSet("-._~");
inline constexpr ByteSet kSubDelims = ByteSet("!$&'()*+,;=");
// RFC 9110 5.6.2: tchar.
inline constexpr ByteSet kTokenChars = kAlnum | ByteSet("!#$%&'*+-.^_`|~");

bool IsTokenChar(char c);
// A non-empty run of token characters.
bool IsToken(std::string_view s);
// RFC 9110 5.6.3: `s` without the blanks and tabs (OWS) at either end.
std::string_view TrimOWS(std::string_view s);
// RFC 9110 5.6.1: calls `fn` with each element of a comma-separated list, trimmed, skipping
// empty ones, until it returns true; whether one did.
template <class Fn>
bool AnyListElement(std::string_view list, Fn fn) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = TrimOWS(list.substr(0, comma));
    if (!element.empty() && fn(element)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// ---- percent-encoding ---------------------------------------------------------------------

// RFC 3986 2.1: every byte outside `keep` becomes "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view in, const ByteSet& keep);
// Decodes %XX escapes (either case of hex digit); nothing when an escape is cut off or not
// hexadecimal. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view in);
// PercentDecode for a query key or value: "+" is a blank.
std::optional<std::string> PercentDecodeQuery(std::string_view in);
// The decoded value of the first parameter called `name` of a query string: "" for one
// without "="; nothing when there is none. Pairs are separated by "&"; a pair holding ";" or a
// malformed escape counts as no parameter.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// Bytes as lower-case hex digits, two a byte: a digest's usual text form.
std::string Hex(const unsigned char* bytes, std::size_t n);

// ---- HTML escaping ------------------------------------------------------------------------

// Five replacements: & ' < > " become &amp; &#39; &lt; &gt; &#34;; every other byte stays.
std::string EscapeHTML(std::string_view in);
void AppendEscapedHTML(std::string& out, std::string_view in);
// For escaping into a buffer of one's own: the index of the first byte at or after `from` that
// escaping replaces (in.size() when there is none), and the replacement of a byte (empty for a
// byte that stays).
std::size_t NextHTMLSpecial(std::string_view in, std::size_t from);
std::string_view HTMLReplacement(char c);

// ---- Unicode white space -------------------------------------------------------------------

// Whether `c` is white space as Unicode defines it (the White_Space property): the ASCII blanks
// (tab, line feed, vertical tab, form feed, carriage return, space) and the 19 wider ones.
// Inline: the log's quoting test asks it for every character it writes.
constexpr bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}
// `s` without the white space characters at either end, each one a whole UTF-8 sequence, so
// that invalid bytes next to them leave them as a decoder would find them.
std::string_view TrimUnicodeSpace(std::string_view s);

// ---- XML escaping -------------------------------------------------------------------------

// Character data and attribute values of an XML 1.0 document: the five replacements of
// EscapeHTML, and every byte sequence that is not a character XML allows (C0 controls other
// than tab, line feed and carriage return, U+FFFE, U+FFFF, surrogates, bytes that are not
// UTF-8) becomes U+FFFD, so that text from outside never makes a document that a parser refuses.
std::string EscapeXML(std::string_view in);
void AppendEscapedXML(std::string& out, std::string_view in);
// Text from outside made fit for an HTML or XML document without escaping it: every byte
// sequence the XML escaper replaces, and DEL, the C1 controls and the noncharacters (which HTML
// refuses as well), becomes U+FFFD. Returns whether anything was replaced; valid text is only
// scanned.
bool ReplaceInvalidText(std::string& s);

// ---- whole numbers -------------------------------------------------------------------------

// A whole number from `lo` to `hi` written in decimal digits alone: no sign, no blanks, not
// empty; nothing otherwise, a number too large for 64 bits too.
std::optional<std::int64_t> ParseWhole(std::string_view s, std::int64_t lo, std::int64_t hi);

// A TCP port as URLs and listening addresses write it: decimal digits without a sign or a
// leading zero, 0 (any free port, for a listener) to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view s);

// ---- dates ------------------------------------------------------------------------------

// RFC 9110 5.6.7: an IMF-fixdate ("Mon, 21 Dec 2026 10:04:05 GMT"), as a WebDAV listing gives
// a file's last modification; nullopt for any other text.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);
// The IMF-fixdate of `t`, the form an answer's Date and Last-Modified fields take.
std::string FormatHTTPDate(std::chrono::sys_seconds t);
// A calendar day "YYYY-MM-DD", at its start in UTC; nullopt for any other text or no such day.
std::optional<std::chrono::sys_seconds> ParseDay(std::string_view text);
// RFC 3339 in UTC: "2026-12-21T10:04:05Z".
std::string RFC3339(std::chrono::sys_seconds t);

// ---- HTTP status texts --------------------------------------------------------------------

// The reason phrase of an HTTP status code; empty for a code without one.
std::string_view StatusText(int status);

}  // namespace platform::text
