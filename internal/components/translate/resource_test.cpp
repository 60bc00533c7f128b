#include "internal/components/translate/resource.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace translate {
namespace {

using ::testing::UnorderedElementsAre;

TEST(DetectLanguage, HeaderOrderDecides) {
  const auto svc = New();
  const struct { std::string header; const char* want; } cases[] = {
      {"", "de"},
      {"en", "en"},
      {"en-US", "en"},
      {"en-US,en;q=0.9", "en"},
      {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7", "en"},
      {"de;q=0.1, en", "de"},
      {"EN", "de"},
      {"*", "de"},
      {"fr", "de"},
      // A primary subtag match of an earlier element beats a whole match of a later one.
      {"fr, en-GB, de", "en"},
      // Only the part before the first ";" is the tag, and only the first "-" splits it.
      {"x;en, en-de-CH", "en"},
      {"fr-de, en-de", "en"},
      {"en-", "en"},
      {"-en", "de"},
      // Empty elements are passed over.
      {",,,", "de"},
      {", ;, en,", "en"},
      {";", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(svc->detectLanguage(c.header), c.want);
  }
}

// A table with a code that holds a hyphen tells the whole-tag test from the primary subtag
// test; the default comes from the table as well.
TEST(DetectLanguage, WholeTagBeforePrimarySubtag) {
  const Service svc({{"zh", {}}, {"zh-Hant", {}}, {"pt", {}}}, "pt");
  const struct { const char* header; const char* want; } cases[] = {
      {"zh-Hant", "zh-Hant"}, {"zh-Hant-TW", "zh"}, {"zh-Hans, zh-Hant", "zh"}, {"", "pt"}, {"fr", "pt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(svc.detectLanguage(c.header), c.want);
  }
}

TEST(DetectLanguage, TrimsUnicodeWhiteSpaceOnly) {
  const auto svc = New();
  const struct { std::string header; const char* want; } cases[] = {
      {"\t\n\v\f\r en \r\n", "en"},
      {"\xc2\x85" "en" "\xc2\x85", "en"},                 // U+0085
      {"\xc2\xa0" "en-US" "\xc2\xa0", "en"},              // U+00A0
      {"\xe1\x9a\x80" "en" "\xe1\x9a\x80", "en"},         // U+1680
      {"\xe2\x80\x80" "en" "\xe2\x80\x8a", "en"},         // U+2000, U+200A
      {"\xe2\x80\x85\xe2\x80\x87" "en" "\xe2\x80\x89", "en"},  // U+2005, U+2007, U+2009
      {"\xe2\x80\xa8" "en" "\xe2\x80\xa9", "en"},         // U+2028, U+2029
      {"\xe2\x80\xaf" "en" "\xe2\x81\x9f", "en"},         // U+202F, U+205F
      {"\xe3\x80\x80" "en" "\xe3\x80\x80", "en"},         // U+3000
      {"fr,\xe3\x80\x80 \xc2\xa0" "en;q=0.5 , de", "en"},
      // Not white space: zero-width space U+200B, word joiner U+2060, U+180E, BOM.
      {"\xe2\x80\x8b" "en", "de"},
      {"en" "\xe2\x81\xa0", "de"},
      {"\xe1\xa0\x8e" "en", "de"},
      {"\xef\xbb\xbf" "en", "de"},
      // Lone bytes 0x85 and 0xA0 are invalid UTF-8, not the characters U+0085 and U+00A0.
      {"\x85" "en", "de"},
      {"en" "\xa0", "de"},
      // A space sequence cut short is no space.
      {"\xe2\x80" "en", "de"},
      {"en" "\xe3\x80", "de"},
      // Nothing is trimmed inside: not before ";", not around "-".
      {"en ;q=0.8", "de"},
      {"en" "\xc2\xa0" ";q=0.8", "de"},
      {"en -US", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    EXPECT_EQ(svc->detectLanguage(c.header), c.want);
  }
}

TEST(DetectLanguage, AnyHeaderGivesASupportedLanguage) {
  const auto svc = New();
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string junk(8192, '\0');
  for (char& c : junk) c = static_cast<char>(byte(rng));

  const struct { std::string header; const char* want; } cases[] = {
      {std::string(8192, ','), "de"},
      {std::string(8192, ' '), "de"},
      {std::string(8192, ';'), "de"},
      {std::string(8192, '-') + ",en", "en"},
      {std::string(4096, ',') + "en-US" + std::string(4096, ','), "en"},
      {std::string("\0en\0", 4), "de"},
      {std::string("\0,en", 4), "en"},
      {"\xff\xfe\xfd,\xc0\xaf,en", "en"},
      {junk, nullptr},
      {junk + ",en", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "header of " << c.header.size() << " bytes");
    const std::string got = svc->detectLanguage(c.header);
    EXPECT_TRUE(svc->Supports(got)) << got;
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Service, SupportedLanguagesInAnyOrder) {
  const auto svc = New();
  EXPECT_THAT(svc->SupportedLanguages(), UnorderedElementsAre("de", "en"));
  const struct { std::string code; bool want; } cases[] = {
      {"de", true}, {"en", true}, {"DE", false}, {"", false}, {"d", false},
      {"de ", false}, {"deu", false}, {std::string("de\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.code));
    EXPECT_EQ(svc->Supports(c.code), c.want);
  }
}

}  // namespace
}  // namespace translate
