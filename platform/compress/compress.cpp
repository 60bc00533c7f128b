#include "platform/compress/compress.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::compress {

const Error ErrUnknownCoding = NewError("unknown content coding");
const Error ErrCorrupt = NewError("corrupt compressed data");
const Error ErrTooLarge = NewError("decompressed data too large");
const Error ErrTrailing = NewError("data after the compressed stream");

namespace {

// zlib's window bits plus 16: the gzip wrapper (header and CRC-32 trailer) around deflate.
constexpr int kGzipWindow = 15 + 16;
constexpr std::size_t kChunk = 16 * 1024;

class GzipEncoder final : public Encoder {
 public:
  explicit GzipEncoder(int level) : level_(std::clamp(level, 1, 9)) {}
  ~GzipEncoder() override {
    if (ready_) deflateEnd(&z_);
  }

  Error Init() {
    // memLevel 9 at the highest level: the most memory for the best ratio, made once at build.
    if (deflateInit2(&z_, level_, Z_DEFLATED, kGzipWindow, level_ == 9 ? 9 : 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return NewError("gzip: deflateInit2 failed");
    }
    ready_ = true;
    return Error();
  }

  Error Write(std::string_view in, Mode mode, std::string& out) override {
    const int flush = mode == Mode::kMore ? Z_NO_FLUSH : mode == Mode::kFlush ? Z_SYNC_FLUSH : Z_FINISH;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (true) {
      const std::size_t before = out.size();
      out.resize(before + kChunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(kChunk);
      const int rc = deflate(&z_, flush);
      out.resize(before + kChunk - z_.avail_out);
      if (rc == Z_STREAM_END) return Error();
      if (rc != Z_OK && rc != Z_BUF_ERROR) return NewError("gzip: deflate failed");
      // All input taken and, for a flush, all output out: zlib left room in the buffer.
      if (z_.avail_in == 0 && z_.avail_out != 0 && flush != Z_FINISH) return Error();
    }
  }

  Error Reset() override {
    return deflateReset(&z_) == Z_OK ? Error() : NewError("gzip: deflateReset failed");
  }

 private:
  int level_;
  bool ready_ = false;
  z_stream z_{};
};

class BrotliEncoder final : public Encoder {
 public:
  BrotliEncoder(int quality, std::size_t size_hint) : quality_(std::clamp(quality, 0, 11)), size_hint_(size_hint) {}
  ~BrotliEncoder() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
  }

  Error Init() {
    state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state_) return NewError("br: out of memory");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality_));
    // A text mode hint helps the highest qualities on stylesheets, scripts and pages.
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    // The default window (4 MiB) stays: smaller ones save no memory on a page and make
    // quality 4 several times slower.
    if (size_hint_ > 0) {
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                                static_cast<uint32_t>(std::min<std::size_t>(size_hint_, 1u << 30)));
    }
    return Error();
  }

  Error Write(std::string_view in, Mode mode, std::string& out) override {
    const BrotliEncoderOperation op = mode == Mode::kMore    ? BROTLI_OPERATION_PROCESS
                                      : mode == Mode::kFlush ? BROTLI_OPERATION_FLUSH
                                                             : BROTLI_OPERATION_FINISH;
    std::size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    while (true) {
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr)) {
        return NewError("br: encoding failed");
      }
      // Take what the encoder holds straight from its own buffer.
      std::size_t size = 0;
      const uint8_t* bytes = BrotliEncoderTakeOutput(state_, &size);
      out.append(reinterpret_cast<const char*>(bytes), size);
      if (avail_in > 0 || BrotliEncoderHasMoreOutput(state_)) continue;
      if (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(state_)) continue;
      return Error();
    }
  }

  Error Reset() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
    state_ = nullptr;
    return Init();
  }

 private:
  int quality_;
  std::size_t size_hint_;
  BrotliEncoderState* state_ = nullptr;
};

std::pair<std::unique_ptr<Encoder>, Error> NewEncoder(std::string_view coding, int level, std::size_t size_hint) {
  if (coding == kGzip) {
    auto enc = std::make_unique<GzipEncoder>(level);
    if (Error err = enc->Init()) return {nullptr, err};
    return {std::move(enc), Error()};
  }
  if (coding == kBrotli) {
    auto enc = std::make_unique<BrotliEncoder>(level, size_hint);
    if (Error err = enc->Init()) return {nullptr, err};
    return {std::move(enc), Error()};
  }
  return {nullptr, Wrap(ErrUnknownCoding, coding)};
}


Error ZlibError(std::string_view what, const z_stream& s, int rc) {
  std::string text(what);
  text += ": ";
  text += s.msg != nullptr ? s.msg : zError(rc);
  return NewError(std::move(text));
}

// One deflate call after another until `done` says the step is complete, the output growing
// into `out` as needed.
template <class Done>
int RunDeflate(z_stream& s, std::string& out, int flush, Done done) {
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


std::pair<std::string, Error> Gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return {{}, NewError("gzip: inflateInit2 failed")};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::size_t before = out.size();
    out.resize(before + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(kChunk);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(before + kChunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended before the stream did
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return {{}, Wrap(ErrCorrupt, "gzip")};
  return {std::move(out), Error()};
}

std::pair<std::string, Error> Unbrotli(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return {{}, NewError("br: out of memory")};
  std::size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::string out;
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = 0;
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t size = 0;
    const uint8_t* bytes = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(bytes), size);
  }
  BrotliDecoderDestroyInstance(state);
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return {{}, Wrap(ErrCorrupt, "br")};
  return {std::move(out), Error()};
}

}  // namespace

std::pair<std::unique_ptr<Encoder>, Error> Encoder::New(std::string_view coding, int level) {
  return NewEncoder(coding, level, 0);
}

std::pair<std::string, Error> Encode(std::string_view coding, std::string_view data, int level) {
  auto [enc, err] = NewEncoder(coding, level, data.size());
  if (err) return {{}, err};
  std::string out;
  if (Error werr = enc->Write(data, Encoder::Mode::kFinish, out)) return {{}, werr};
  return {std::move(out), Error()};
}

std::pair<std::string, Error> Decode(std::string_view coding, std::string_view data) {
  if (coding == kGzip) return Gunzip(data);
  if (coding == kBrotli) return Unbrotli(data);
  return {{}, Wrap(ErrUnknownCoding, coding)};
}

std::pair<std::string, Error> DeflateRaw(std::string_view data) {
  z_stream s{};
  // A negative window size asks for raw deflate. Names are short, so a 4 KiB window and a small
  // hash table find the same matches as the largest ones, while the compressor's state stays
  // near 20 KiB instead of 256 KiB: a fresh one per call then comes from the heap cheaply and
  // is not returned to the system on every call.
  int rc = deflateInit2(&s, 9, Z_DEFLATED, -12, 2, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return {std::string(), ZlibError("could not start compressor", s, rc)};

  std::string compressed;
  const auto fail = [&](std::string_view what, int code) {
    Error err = ZlibError(what, s, code);
    deflateEnd(&s);
    return std::pair<std::string, Error>{std::string(), err};
  };

  // Fed in pieces that fit the compressor's length type; names are far shorter in practice.
  std::string_view rest = data;
  do {
    const std::size_t n = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    s.avail_in = static_cast<uInt>(n);
    rc = RunDeflate(s, compressed, Z_NO_FLUSH, [&](int) { return s.avail_in == 0; });
    if (rc != Z_OK) return fail("could not write to compressor", rc);
    rest.remove_prefix(n);
  } while (!rest.empty());

  rc = RunDeflate(s, compressed, Z_SYNC_FLUSH, [&](int) { return s.avail_out != 0; });
  if (rc != Z_OK) return fail("could not finish compressed stream", rc);
  rc = RunDeflate(s, compressed, Z_FINISH, [&](int code) { return code == Z_STREAM_END; });
  if (rc != Z_OK) return fail("could not finish compressed stream", rc);
  compressed.resize(s.total_out);
  deflateEnd(&s);
  return {std::move(compressed), Error()};
}

namespace {

// A raw decompressor of the thread's, reset for each call: starting one allocates its state
// and, on its first use, a 32 KiB window, which for every image request made the allocator's
// shared heaps a lock that all loops waited on.
struct RawInflater {
  RawInflater() { ok = inflateInit2(&s, -15) == Z_OK; }
  ~RawInflater() {
    if (ok) inflateEnd(&s);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  z_stream s{};
  bool ok = false;
  std::string out;  // room for the largest result asked for so far
};

}  // namespace

std::pair<std::string, Error> InflateRaw(std::string_view data, std::size_t max) {
  thread_local RawInflater inflater;
  if (!inflater.ok || inflateReset(&inflater.s) != Z_OK) return {std::string(), NewError("could not start decompressor")};
  z_stream& s = inflater.s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  // One byte of room beyond the limit tells a stream that is too large from one that fits.
  if (inflater.out.size() < max + 1) inflater.out.resize(max + 1);
  s.next_out = reinterpret_cast<Bytef*>(inflater.out.data());
  s.avail_out = static_cast<uInt>(max + 1);
  const int rc = inflate(&s, Z_FINISH);
  const std::size_t produced = s.total_out;
  const bool rest = s.avail_in != 0;
  if (produced > max) return {std::string(), ErrTooLarge};
  if (rc != Z_STREAM_END) return {std::string(), ErrCorrupt};
  if (rest) return {std::string(), ErrTrailing};
  return {std::string(inflater.out.data(), produced), Error()};
}

}  // namespace platform::compress
