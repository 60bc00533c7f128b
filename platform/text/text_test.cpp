#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::text {
namespace {

TEST(Fold, EqualityAndPrefix) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
    bool prefix;  // b begins a
  } cases[] = {
      {"", "", true, true},
      {"Content-Type", "content-TYPE", true, true},
      {"Content-Type", "Content-Typ", false, true},
      {"Content-Typ", "Content-Type", false, false},
      {"HTTP/1.1 200 OK", "http/", false, true},
      {"image/PNG", "IMAGE/", false, true},
      {"text/plain", "image/", false, false},
      {"@[`{", "`{@[", false, false},  // the bytes beside A-Z and a-z do not fold
      {"\xC3\x84", "\xC3\xA4", false, false},  // nor do bytes outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
    EXPECT_EQ(HasPrefixFold(c.a, c.b), c.prefix);
  }
  EXPECT_EQ(ToLower("AZaz09@[`{.HTML\xC3\x84"), "azaz09@[`{.html\xC3\x84");
}

TEST(Token, Characters) {
  const struct {
    const char* in;
    bool token;
  } cases[] = {
      {"GET", true},           {"M-SEARCH", true}, {"!#$%&'*+-.^_`|~09az", true},
      {"", false},             {"GE T", false},    {"a:b", false},
      {"a\"b", false},         {"(x)", false},     {"x\x7F", false},
      {"caf\xC3\xA9", false},  {"a/b", false},     {"{x}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsToken(c.in), c.token);
  }
}

TEST(TrimOWS, BlanksAndTabsAtEitherEnd) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""}, {" \t ", ""}, {"gzip", "gzip"}, {" \tq=0.5\t ", "q=0.5"}, {"a b", "a b"}, {"\ra\n", "\ra\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimOWS(c.in), c.want);
    EXPECT_EQ(TrimOWS(TrimOWS(c.in)), TrimOWS(c.in));
  }
}

TEST(ParseWhole, DigitsAloneWithinTheBounds) {
  const struct {
    const char* in;
    std::int64_t lo, hi;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1", 1, 256, 1},       {"256", 1, 256, 256},   {"0", 1, 256, std::nullopt}, {"257", 1, 256, std::nullopt},
      {"007", 0, 10, 7},      {"", 0, 10, std::nullopt},  {"+5", 0, 10, std::nullopt}, {"-0", 0, 10, std::nullopt},
      {"-5", -10, 10, std::nullopt}, {" 5", 0, 10, std::nullopt}, {"5 ", 0, 10, std::nullopt}, {"5x", 0, 10, std::nullopt},
      {"9223372036854775807", 0, INT64_MAX, INT64_MAX}, {"9223372036854775808", 0, INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseWhole(c.in, c.lo, c.hi), c.want);
  }
}

TEST(ParsePort, DigitsWithoutALeadingZeroUpTo65535) {
  const struct {
    const char* in;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"0", 0},          {"1", 1},           {"8080", 8080},          {"65535", 65535}, {"65536", std::nullopt},
      {"", std::nullopt}, {"08080", std::nullopt}, {"00", std::nullopt}, {"+80", std::nullopt},
      {"-1", std::nullopt}, {"80 ", std::nullopt}, {"8o", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParsePort(c.in), c.want);
  }
}

TEST(PercentEncode, KeepsTheSetAndRoundTrips) {
  const ByteSet path = kUnreserved | kSubDelims | ByteSet(":@/");
  const ByteSet printable = ByteSet::Range(0x21, 0x7E) - ByteSet("\\");
  const struct {
    std::string in;
    const char* path;
    const char* printable;
  } cases[] = {
      {"", "", ""},
      {"/a/b", "/a/b", "/a/b"},
      {"a b", "a%20b", "a%20b"},
      {"gr\xC3\xBC\xC3\x9F" "e", "gr%C3%BC%C3%9Fe", "gr%C3%BC%C3%9Fe"},
      {"x?y#z%", "x%3Fy%23z%25", "x?y#z%"},
      {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
      {"/\\host", "/%5Chost", "/%5Chost"},
      {std::string("\0\r\n\x7F", 4), "%00%0D%0A%7F", "%00%0D%0A%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, path), c.path);
    EXPECT_EQ(PercentEncode(c.in, printable), c.printable);
    // Decoding gives the bytes back: nothing lost, nothing encoded twice.
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, path)), c.in);
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, kAlnum)), c.in);
  }
}

TEST(PercentDecode, RefusesBrokenEscapes) {
  const struct {
    const char* in;
    const char* want;        // null: refused
    const char* want_query;  // as a query key or value
  } cases[] = {
      {"", "", ""},
      {"/plain", "/plain", "/plain"},
      {"/a%20b/", "/a b/", "/a b/"},
      {"/%2f%2F", "///", "///"},
      {"%c3%a9%C3%A9", "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
      {"plain+text%2B", "plain+text+", "plain text+"},
      {"/ok%41", "/okA", "/okA"},
      {"%", nullptr, nullptr},
      {"%2", nullptr, nullptr},
      {"abc%zz", nullptr, nullptr},
      {"%g0", nullptr, nullptr},
      {"/%4g", nullptr, nullptr},
      {"a+%", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = PercentDecode(c.in);
    const auto got_query = PercentDecodeQuery(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(got_query.has_value());
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(got_query, c.want_query);
    }
  }
}

TEST(Hex, TwoLowerCaseDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(Hex(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(Hex(bytes, 0), "");
}

TEST(QueryValue, TheFirstWellFormedPairOfTheName) {
  const struct {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"preview=ab12", "ab12"}, {"a=1&preview=x%2By+z", "x+y z"}, {"preview", ""},       {"preview=", ""},
      {"%70review=1", "1"},     {"preview=1&preview=2", "1"},     {"Preview=1", std::nullopt},
      {"previews=1", std::nullopt}, {"preview=%zz", std::nullopt}, {"preview=%zz&preview=2", "2"},
      {"preview=1;x", std::nullopt}, {"", std::nullopt},           {"&&preview=3&", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(QueryValue(c.query, "preview"), c.want);
  }
}

TEST(EscapeHTML, FiveReplacementsAndNothingElse) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"<&'\">", "&lt;&amp;&#39;&#34;&gt;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"caf\xC3\xA9 \t\n=`/", "caf\xC3\xA9 \t\n=`/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeHTML(c.in), c.want);
    std::string out = "kept:";
    AppendEscapedHTML(out, c.in);
    EXPECT_EQ(out, std::string("kept:") + c.want);
  }
}

// The scan reads blocks of bytes: a special byte must be found at every place of every length,
// first or last of a block, and nothing past the end of the text may count.
TEST(EscapeHTML, NextSpecialAtEveryPlace) {
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {  // at == n: no special byte
      std::string buf(n + 16, '<');            // specials beyond the end must not be seen
      for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>('a' + k % 26);
      if (at < n) buf[at] = "&'<>\""[at % 5];
      const std::string_view in(buf.data(), n);
      for (std::size_t from = 0; from <= at; ++from) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at << " from=" << from);
        ASSERT_EQ(NextHTMLSpecial(in, from), at);
      }
      if (at < n) {
        EXPECT_EQ(HTMLReplacement(in[at]), EscapeHTML(in.substr(at, 1)));
        EXPECT_EQ(NextHTMLSpecial(in, at + 1), n);
      }
    }
  }
  EXPECT_EQ(HTMLReplacement('a'), "");
}

// What XML 1.0 refuses becomes U+FFFD, one per byte that starts no allowed character; what it
// allows passes as it is.
TEST(EscapeXML, AllowedCharactersOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"<&'\">", "&lt;&amp;&#39;&#34;&gt;"},
      {"caf\xC3\xA9 \t\n\r \xE2\x82\xAC \xF0\x9F\x8C\x8A", "caf\xC3\xA9 \t\n\r \xE2\x82\xAC \xF0\x9F\x8C\x8A"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
      {"\xC3", "\xEF\xBF\xBD"},                                    // cut off
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate
      {"\xEF\xBF\xBE<", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},  // U+FFFE
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string got = EscapeXML(c.in);
    EXPECT_EQ(got, c.want);
    // The result is text XML takes: escaping it again changes only its ampersands.
    std::string amps;
    for (char ch : got) amps += ch == '&' ? std::string("&amp;") : std::string(1, ch);
    EXPECT_EQ(EscapeXML(got), amps);
  }
}

// What HTML or XML refuses becomes U+FFFD, one per byte that starts no allowed character; valid
// text is left alone.
TEST(ReplaceInvalidText, WhatNeitherDocumentTakes) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"<&> caf\xC3\xA9 \t\n\r \xF0\x9F\x8C\x8A \xC2\xA0", "<&> caf\xC3\xA9 \t\n\r \xF0\x9F\x8C\x8A \xC2\xA0"},
      {std::string("a\0b", 3), "a" + r + "b"},
      {"\x01\x7F\x0C", r + r + r},                   // C0 controls and DEL
      {"\xC2\x80\xC2\x9F", r + r + r + r},             // C1 controls: two bytes each, no character
      {"\xC3", r},                                     // cut off
      {"x\xEF\xB7\x90", "x" + r + r + r},            // U+FDD0, a noncharacter
      {"\xF0\x9F\xBF\xBF", r + r + r + r},            // U+1FFFF
      {"\xF0\x9F\xBF\xBD", "\xF0\x9F\xBF\xBD"},     // U+1FFFD is a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string got = c.in;
    const bool changed = ReplaceInvalidText(got);
    EXPECT_EQ(changed, c.want != c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(ReplaceInvalidText(got)) << "the result is valid text";
  }
}

TEST(Dates, ParseAndFormat) {
  const struct {
    const char* in;
    bool day;  // ParseDay, else ParseHTTPDate
    const char* want;  // RFC 3339, or nullptr when refused
  } cases[] = {
      {"Mon, 21 Dec 2026 10:04:05 GMT", false, "2026-12-21T10:04:05Z"},
      {"Sun, 06 Nov 1994 08:49:37 GMT", false, "1994-11-06T08:49:37Z"},
      {"Tue, 21 Dec 2026 10:04:05 GMT", false, nullptr},  // the wrong day name
      {"Mon, 21 Dec 2026 10:04:05 UTC", false, nullptr},
      {"Mon, 31 Feb 2026 10:04:05 GMT", false, nullptr},
      {"Mon, 21 Dec 2026 24:04:05 GMT", false, nullptr},
      {"Monday, 21-Dec-26 10:04:05 GMT", false, nullptr},  // the obsolete form is not what a listing gives
      {"", false, nullptr},
      {"2026-12-21", true, "2026-12-21T00:00:00Z"},
      {"2024-02-29", true, "2024-02-29T00:00:00Z"},
      {"2026-02-29", true, nullptr},
      {"2026-13-01", true, nullptr},
      {"2026-1-01", true, nullptr},
      {"2026-12-21T10:00", true, nullptr},
      {"+026-12-21", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto t = c.day ? ParseDay(c.in) : ParseHTTPDate(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(RFC3339(*t), c.want);
  }
}

TEST(FormatHTTPDate, WritesWhatParseHTTPDateReads) {
  const struct {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"}, {1797847445, "Mon, 21 Dec 2026 10:04:05 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::chrono::sys_seconds t{std::chrono::seconds(c.seconds)};
    EXPECT_EQ(FormatHTTPDate(t), c.want);
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
  }
}

TEST(TrimUnicodeSpace, EveryWhiteSpaceCharacterAtEitherEnd) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\n\v\f\rxy\r\n", "xy"},
      {"\xc2\xa0xy\xe3\x80\x80", "xy"},  // no-break space, ideographic space
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80xy\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", "xy"},
      {"\xe2\x80\x8bxy", "\xe2\x80\x8bxy"},  // a zero-width space is no white space
      {"\x80\xc2\xa0xy", "\x80\xc2\xa0xy"},  // a stray continuation byte stops the trim
      {"xy\xe2\xc2\xa0", "xy\xe2"},  // a broken sequence before a space stays
      {"xy\xa0", "xy\xa0"},  // half a no-break space is none
      {"\xe2\x80", "\xe2\x80"},
      {"x y", "x y"},
      {"", ""},
      {" \xc2\xa0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string_view got = TrimUnicodeSpace(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(TrimUnicodeSpace(got), got) << "trimming again changes nothing";
  }
  EXPECT_TRUE(IsUnicodeSpace(0x3000));
  EXPECT_FALSE(IsUnicodeSpace(0x200B));
}

TEST(StatusText, Table) {
  const struct {
    int status;
    const char* want;
  } cases[] = {
      {200, "OK"}, {207, "Multi-Status"}, {301, "Moved Permanently"}, {404, "Not Found"},
      {416, "Requested Range Not Satisfiable"}, {507, "Insufficient Storage"}, {0, ""}, {299, ""}, {599, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusText(c.status), c.want);
  }
}

}  // namespace
}  // namespace platform::text
