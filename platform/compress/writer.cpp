#include "platform/compress/writer.hpp"

namespace platform::compress {
namespace {

struct KeepingKey {
  const char* name = "kept answer";
  bool operator==(const KeepingKey&) const { return true; }
};

}  // namespace

context::Context ForKeeping(const context::Context& ctx) { return ctx.WithValue(KeepingKey{}, true); }

bool Keeping(const context::Context& ctx) { return ctx.Value<bool>(KeepingKey{}) != nullptr; }

ResponseWriter::ResponseWriter(http::ResponseWriter& w, std::string_view coding, int level, std::size_t min_size,
                               std::string_view type)
    : w_(w), coding_(coding), level_(level), min_size_(min_size), type_(type) {
  // Nothing to decide: the answer goes through as it is.
  if (coding_ == "identity") started_ = true;
}

void ResponseWriter::WriteHeader(int status) {
  if (started_) {
    w_.WriteHeader(status);
  } else if (status_ == 0) {
    status_ = status;
  }
}

Error ResponseWriter::start(bool end) {
  started_ = true;
  const bool bodiless = status_ != 0 && http::CarriesNoBody(status_);
  if (!bodiless && !(end && held_.size() < min_size_)) {
    auto [enc, err] = Encoder::New(coding_, level_);
    if (err) return err_ = err;
    encoder_ = std::move(enc);
    http::Headers& h = w_.Header();
    h.Set("Content-Encoding", coding_);
    h.Del("Content-Length");
    if (!h.Has("Content-Type")) h.Set("Content-Type", type_);
  }
  if (status_ != 0) w_.WriteHeader(status_);
  std::string held = std::move(held_);
  held_.clear();
  if (held.empty()) return Error();
  if (encoder_) return encode(held, Encoder::Mode::kMore);
  return err_ = w_.Write(held);
}

Error ResponseWriter::encode(std::string_view bytes, Encoder::Mode mode) {
  out_.clear();
  if (Error err = encoder_->Write(bytes, mode, out_)) return err_ = err;
  if (!out_.empty()) err_ = w_.Write(out_);
  return err_;
}

Error ResponseWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (!started_) {
    held_.append(bytes);
    if (held_.size() < min_size_) return Error();
    return start(false);
  }
  if (encoder_) return encode(bytes, Encoder::Mode::kMore);
  return err_ = w_.Write(bytes);
}

Error ResponseWriter::Flush() {
  if (err_) return err_;
  if (!started_ && start(true)) return err_;
  if (encoder_ && !closed_ && encode({}, Encoder::Mode::kFlush)) return err_;
  return err_ = w_.Flush();
}

Error ResponseWriter::Close() {
  if (err_ || closed_) return err_;
  if (!started_ && start(true)) return err_;
  closed_ = true;
  if (encoder_) return encode({}, Encoder::Mode::kFinish);
  return Error();
}

}  // namespace platform::compress
