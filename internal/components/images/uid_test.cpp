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

std::string EncodeBase64URL(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[acc >> bits & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[acc << (6 - bits) & 0x3F];
  return out;
}

// The identifier of `path`, decoded to its deflate bytes.
std::string Deflated(std::string_view path) {
  auto [uid, err] = UIDFromPath(path);
  EXPECT_FALSE(err) << err.Text();
  return DecodeBase64URL(uid).value_or("");
}

TEST(PathFromUID, GivesBackEveryPathUpToTheLimit) {
  const std::string cases[] = {
      "/travel/cover.jpg",
      "",
      "/Ferien im S\xc3\xbc" "den/Bild 1 (gro\xc3\x9f).jpg",
      std::string("/odd\0bytes\xff\xfe/x", 14),
      "/" + std::string(kMaxPathBytes - 1, 'x'),
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(testing::Message() << "path of " << path.size() << " bytes: " << path.substr(0, 40));
    auto [uid, err] = UIDFromPath(path);
    ASSERT_FALSE(err);
    auto [back, err2] = PathFromUID(uid);
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(back, path);
  }
}

TEST(PathFromUID, RefusesEverythingButOneBoundedRawDeflateStream) {
  const std::string good = Deflated("/a/b.png");
  // The same path as a zlib stream, header and checksum included.
  std::string zlib(64, '\0');
  uLongf zlen = zlib.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(zlib.data()), &zlen, reinterpret_cast<const Bytef*>("/a/b.png"), 8, 9),
            Z_OK);
  zlib.resize(zlen);
  const struct {
    const char* name;
    std::string uid;
  } cases[] = {
      {"empty", ""},
      {"padding", EncodeBase64URL(good) + "="},
      {"standard alphabet", "ab+/"},
      {"blank", "ab cd"},
      {"dot segment text", ".."},
      {"one dangling character", EncodeBase64URL(good) + "A"},
      {"unused bits set", [&] {
         std::string u = EncodeBase64URL(good.substr(0, 1));  // two characters, four bits unused
         u.back() = kAlphabet[kAlphabet.find(u.back()) | 1];
         return u;
       }()},
      {"cut off stream", EncodeBase64URL(good.substr(0, good.size() - 1))},
      {"bytes after the stream", EncodeBase64URL(good + "x")},
      {"zlib stream", EncodeBase64URL(zlib)},
      {"garbage", "not-a-deflate-stream_at-all"},
      {"inflates beyond the limit", UIDFromPath("/" + std::string(kMaxPathBytes, 'x')).first},
      {"1 MiB inflate bomb", UIDFromPath(std::string(1 << 20, '\0')).first},
      {"identifier beyond the limit", std::string(kMaxUIDLength + 4, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [path, err] = PathFromUID(c.uid);
    EXPECT_TRUE(platform::Is(err, ErrInvalidUID)) << err.Text();
    EXPECT_EQ(path, "");
  }
  // The bomb itself is short: the limit on the inflated size is what stops it.
  EXPECT_LT(UIDFromPath(std::string(1 << 20, '\0')).first.size(), kMaxUIDLength);
}

TEST(CheckPath, LetsOnlyPathsInsideTheFolderThrough) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"/reisen/cover.png", true},
      {"/Ferien im S\xc3\xbc" "den/Bild (1).jpg", true},
      {"/a", true},
      {"/a/.hidden/..x/x..", true},
      {"", false},
      {"reisen/cover.png", false},
      {"/", false},
      {"/a//b", false},
      {"//a", false},
      {"/a/", false},
      {"/../x", false},
      {"/a/../../x", false},
      {"/a/./b", false},
      {"/a/..", false},
      {"/.", false},
      {"/a\\..\\..\\x", false},
      {std::string("/a\0b", 4), false},
      {"/a\nb", false},
      {"/a\x1f", false},
      {"/a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::Error err = CheckPath(c.path);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_TRUE(platform::Is(err, ErrUnsafePath));
    }
  }
}

TEST(SafePathFromUID, RefusesUnsafePathsAndBadIdentifiersAlike) {
  auto [good, err] = SafePathFromUID(UIDFromPath("/reisen/cover.png").first);
  EXPECT_FALSE(err);
  EXPECT_EQ(good, "/reisen/cover.png");
  for (const char* path : {"/../x", "/a//b", "x", "/a/b/"}) {
    SCOPED_TRACE(path);
    auto [p, perr] = SafePathFromUID(UIDFromPath(path).first);
    EXPECT_TRUE(platform::Is(perr, ErrUnsafePath)) << perr.Text();
    EXPECT_EQ(p, "");
  }
  auto [p, berr] = SafePathFromUID("%%%");
  EXPECT_TRUE(platform::Is(berr, ErrInvalidUID));
}

}  // namespace
}  // namespace images
