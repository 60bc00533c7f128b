#include "internal/components/images/uid.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <set>
#include <string>

namespace images {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 section 5 without fill; nullopt for any character outside the alphabet or a
// length that no unpadded encoding has.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// Inflates `data` with the given window setting (negative: raw, 15: zlib, 31: gzip). Succeeds
// only for one complete stream that uses up every byte.
std::optional<std::string> Inflate(const std::string& data, int window_bits) {
  z_stream s{};
  if (inflateInit2(&s, window_bits) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[512];
    s.next_out = reinterpret_cast<Bytef*>(chunk);
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - s.avail_out);
  }
  const bool complete = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!complete) return std::nullopt;
  return out;
}

std::string Repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(UIDFromPath, DecodesBackToThePathAsRawDeflateOnly) {
  const std::string cases[] = {
      "",
      "/travel/cover.jpg",
      "/Ferien im S\xc3\xbc" "den/Bild 1 (gro\xc3\x9f).jpg",
      "/\xe6\x97\x85\xe8\xa1\x8c/\xf0\x9f\x93\xb7.png",
      std::string("/odd\0bytes\xff\xfe/x", 14),
      // Long enough for several deflate blocks and a growing output buffer.
      Repeated("/a/much/longer/folder/name/", 5000) + Repeated("x", 70000),
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(testing::Message() << "path of " << path.size() << " bytes: " << path.substr(0, 60));
    auto [uid, err] = UIDFromPath(path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(uid.empty());
    EXPECT_EQ(uid.find_first_not_of(kAlphabet), std::string::npos) << uid;

    const auto bytes = DecodeBase64URL(uid);
    ASSERT_TRUE(bytes.has_value()) << uid;
    const auto raw = Inflate(*bytes, -15);
    ASSERT_TRUE(raw.has_value()) << "not one complete raw deflate stream";
    EXPECT_EQ(*raw, path);
    EXPECT_FALSE(Inflate(*bytes, 15).has_value()) << "accepted as zlib data";
    EXPECT_FALSE(Inflate(*bytes, 16 + 15).has_value()) << "accepted as gzip data";

    auto [again, err2] = UIDFromPath(path);
    EXPECT_FALSE(err2);
    EXPECT_EQ(again, uid);
  }
}

TEST(UIDFromPath, DistinctPathsGiveDistinctIdentifiers) {
  // Paths that differ in one byte, in case only, by a trailing slash or by a blank.
  const char* paths[] = {"/a/b.jpg", "/a/c.jpg", "/A/b.jpg", "/a/b.jpg/", "/a/b .jpg", "/a/b.jp", ""};
  std::set<std::string> seen;
  for (const char* p : paths) {
    auto [uid, err] = UIDFromPath(p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(seen.insert(uid).second) << "duplicate identifier for " << p;
  }
}

}  // namespace
}  // namespace images
