#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/http/server/deadline_io.hpp"
#include "platform/http/server/regions.hpp"
#include "platform/http/http.hpp"

// The writer a handler answers one request through: it chooses the framing, adds the fields
// the server owns and sends within the write deadline; private to the server's files.
namespace platform::http {

class Response final : public ResponseWriter {
 public:
  // `head` for an answer to HEAD; `close` when the connection ends after this answer, and so
  // does it once `draining` is set before the head is made.
  // `held`: the connection's answers not yet sent, which go out in front of this one's bytes;
  // with `keep` (a next request is buffered already) the answer's bytes join them instead of
  // going out, as long as they stay within kMaxHeld and the handler does not flush, so that
  // pipelined requests are answered with one send.
  // `regions`: where immutable bodies are held to go out by sendfile; null sends them as any.
  Response(int fd, Clock::time_point write_deadline, bool head, int version, bool close,
           const std::atomic<bool>* draining = nullptr, std::string* held = nullptr, bool keep = false,
           Regions* regions = nullptr)
      : fd_(fd),
        write_deadline_(write_deadline),
        head_request_(head),
        version_(version),
        close_(close),
        draining_(draining),
        held_(held),
        keep_(keep && held != nullptr),
        regions_(regions) {
    header_.Reserve(kExpectedFields);
  }
  // Answers held back for one send: gathered up to this size, beyond it the copy would cost
  // more than the send it saves.
  static constexpr std::size_t kMaxHeld = 256 * 1024;

  Headers& Header() override;
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;
  Error Flush() override;
  // The whole body of a fresh answer of its declared length, not pipelined, goes out from the
  // regions in one sendfile, the head with it; anything else as Write.
  Error WriteImmutable(std::string_view bytes, std::uint64_t identity) override;

  // After the handler returned: sends what is left and ends the body.
  void Finish();
  // The status and fields are fixed (they may still wait in the buffer with the first bytes).
  bool HeadReady() const { return head_ready_; }
  bool MustClose() const { return close_; }
  bool WriteFailed() const { return static_cast<bool>(write_err_); }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  // About as many fields as a handler sets: room for them at once, not grown step by step.
  static constexpr std::size_t kExpectedFields = 8;

  // `more` continues the body after pending_: large writes go out from the caller's bytes.
  void PrepareHead(bool final, std::string_view more = {});
  // `may_hold`: the bytes may join the held answers rather than go out (see the constructor).
  Error Transmit(bool last, std::string_view more, bool may_hold);

  const int fd_;
  const Clock::time_point write_deadline_;
  const bool head_request_;
  const int version_;
  bool close_;
  const std::atomic<bool>* draining_;
  std::string* const held_;
  const bool keep_;
  Regions* const regions_;

  Headers header_;    // the handler's, changeable until WriteHeader
  Headers snapshot_;  // what WriteHeader saw: moved from header_, copied back only if asked for
  bool header_moved_ = false;
  int status_ = 0;
  bool wrote_header_ = false;
  bool body_allowed_ = true;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;

  bool head_ready_ = false;
  Framing framing_ = Framing::kNone;
  std::string head_;     // serialised status line and fields not yet on the wire
  std::string pending_;  // body bytes not yet on the wire
  Error write_err_;
};

}  // namespace platform::http
