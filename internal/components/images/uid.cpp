#include "internal/components/images/uid.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace images {

const platform::Error ErrInvalidUID = platform::NewError("invalid image identifier");
const platform::Error ErrUnsafePath = platform::NewError("unsafe image path");

namespace {

// RFC 4648 section 5: the URL- and filename-safe alphabet.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 section 3.2: the "=" fill is left out, so the last group has 2 or 3 characters.
std::string Base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    if (rest == 2) out += kAlphabet[v >> 6 & 0x3F];
  }
  return out;
}

platform::Error ZlibError(std::string_view what, const z_stream& s, int rc) {
  std::string text(what);
  text += ": ";
  text += s.msg != nullptr ? s.msg : zError(rc);
  return platform::NewError(std::move(text));
}

// One deflate call after another until `done` says the step is complete, the output growing
// into `out` as needed.
template <class Done>
int Run(z_stream& s, std::string& out, int flush, Done done) {
  for (;;) {
    if (out.size() - s.total_out < 64) out.resize(out.size() * 2 + 64);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + s.total_out);
    s.avail_out = static_cast<uInt>(out.size() - s.total_out);
    const int rc = deflate(&s, flush);
    // Z_BUF_ERROR only says that this call had nothing left to do.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return rc;
    if (done(rc)) return Z_OK;
  }
}

}  // namespace

std::pair<std::string, platform::Error> UIDFromPath(std::string_view path) {
  z_stream s{};
  // A negative window size asks for raw deflate (RFC 1951): no zlib header, no checksum.
  // Paths are short, so a 4 KiB window and a small hash table find the same matches as the
  // largest ones, while the compressor's state stays near 20 KiB instead of 256 KiB: a fresh
  // one per call then comes from the heap cheaply and is not returned to the system on every
  // call. Any inflater reads the stream.
  int rc = deflateInit2(&s, 9, Z_DEFLATED, -12, 2, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return {std::string(), ZlibError("could not start compressor", s, rc)};

  std::string compressed;
  const auto fail = [&](std::string_view what, int code) {
    platform::Error err = ZlibError(what, s, code);
    deflateEnd(&s);
    return std::pair<std::string, platform::Error>{std::string(), err};
  };

  // Fed in pieces that fit the compressor's length type; paths are far shorter in practice.
  std::string_view rest = path;
  do {
    const size_t n = std::min<size_t>(rest.size(), std::numeric_limits<uInt>::max());
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    s.avail_in = static_cast<uInt>(n);
    rc = Run(s, compressed, Z_NO_FLUSH, [&](int) { return s.avail_in == 0; });
    if (rc != Z_OK) return fail("could not write to compressor", rc);
    rest.remove_prefix(n);
  } while (!rest.empty());

  // Closing: the data goes out in blocks without the final-block flag (sync flush), and only
  // the closing block, which holds no data, carries it.
  rc = Run(s, compressed, Z_SYNC_FLUSH, [&](int) { return s.avail_out != 0; });
  if (rc != Z_OK) return fail("could not finish compressed stream", rc);
  rc = Run(s, compressed, Z_FINISH, [&](int code) { return code == Z_STREAM_END; });
  if (rc != Z_OK) return fail("could not finish compressed stream", rc);
  compressed.resize(s.total_out);
  deflateEnd(&s);
  return {Base64URL(compressed), platform::Error()};
}

namespace {

// The value of one base64url character; -1 outside the alphabet.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// RFC 4648 sections 3.2 and 5: unpadded base64url. A last group of one character, and unused
// bits that are not zero (RFC 4648 section 3.5), are refused: every byte string then has
// exactly one identifier text.
bool DecodeBase64URL(std::string_view in, std::string& out) {
  if (in.size() % 4 == 1) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = Sextet(c);
    if (v < 0) return false;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return (acc & ((1u << bits) - 1)) == 0;
}

platform::Error Invalid(std::string_view detail) { return platform::Wrap(ErrInvalidUID, detail); }

}  // namespace

std::pair<std::string, platform::Error> PathFromUID(std::string_view uid) {
  if (uid.empty()) return {std::string(), Invalid("empty")};
  if (uid.size() > kMaxUIDLength) return {std::string(), Invalid("too long")};
  std::string compressed;
  if (!DecodeBase64URL(uid, compressed)) return {std::string(), Invalid("not base64url")};

  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return {std::string(), Invalid("could not start decompressor")};
  s.next_in = reinterpret_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  // One byte of room beyond the limit tells a stream that is too large from one that fits.
  std::string path(kMaxPathBytes + 1, '\0');
  s.next_out = reinterpret_cast<Bytef*>(path.data());
  s.avail_out = static_cast<uInt>(path.size());
  const int rc = inflate(&s, Z_FINISH);
  const size_t produced = s.total_out;
  const bool rest = s.avail_in != 0;
  inflateEnd(&s);
  if (produced > kMaxPathBytes) return {std::string(), Invalid("path too long")};
  if (rc != Z_STREAM_END) return {std::string(), Invalid("not one complete raw deflate stream")};
  if (rest) return {std::string(), Invalid("data after the stream")};
  path.resize(produced);
  return {std::move(path), platform::Error()};
}

platform::Error CheckPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return platform::Wrap(ErrUnsafePath, "not rooted");
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return platform::Wrap(ErrUnsafePath, "control byte");
    if (c == '\\') return platform::Wrap(ErrUnsafePath, "backslash");
  }
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return platform::Wrap(ErrUnsafePath, "empty, \".\" or \"..\" segment");
    }
    if (slash == std::string_view::npos) return platform::Error();
    rest.remove_prefix(slash + 1);
  }
}

std::pair<std::string, platform::Error> SafePathFromUID(std::string_view uid) {
  auto [path, err] = PathFromUID(uid);
  if (err) return {std::string(), err};
  if (platform::Error unsafe = CheckPath(path)) return {std::string(), unsafe};
  return {std::move(path), platform::Error()};
}

}  // namespace images
