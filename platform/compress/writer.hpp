#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/compress/compress.hpp"
#include "platform/context/context.hpp"
#include "platform/http/http.hpp"

namespace platform::compress {

// A response writer in front of `w` that sends the body in `coding` as it is written: each
// piece goes through the encoder, and what the encoder makes goes on to `w` straight away.
// An answer that ends (Flush or Close) before `min_size` bytes came goes out unencoded, as a
// short answer gains nothing. When it encodes, it sets "Content-Encoding", drops
// "Content-Length" and sets "Content-Type" to `type` when none is set: detecting the type from
// the first bytes would see the encoded ones. "identity" passes every call straight on.
class ResponseWriter final : public http::ResponseWriter {
 public:
  ResponseWriter(http::ResponseWriter& w, std::string_view coding, int level, std::size_t min_size,
                 std::string_view type);

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;
  Error Flush() override;
  // Ends the body: the encoder's last bytes, or the held-back short answer. Call it once, after
  // the last write; nothing may be written after it.
  Error Close();

  // The coding the answer went out in; "identity" until that is decided.
  std::string_view Coding() const { return encoder_ ? coding_ : std::string_view("identity"); }

 private:
  // Decides from what is held back and the end of the answer whether to encode; sends the head.
  Error start(bool end);
  Error encode(std::string_view bytes, Encoder::Mode mode);

  http::ResponseWriter& w_;
  std::string coding_;
  int level_;
  std::size_t min_size_;
  std::string type_;
  int status_ = 0;
  bool started_ = false;
  bool closed_ = false;
  std::string held_;  // body bytes before the decision
  std::string out_;   // the encoder's output, reused
  std::unique_ptr<Encoder> encoder_;
  Error err_;
};

// Marks what is made under the context as an answer a cache keeps: compressed once and sent
// many times, where a slower level that compresses better pays.
context::Context ForKeeping(const context::Context& ctx);
bool Keeping(const context::Context& ctx);

}  // namespace platform::compress
