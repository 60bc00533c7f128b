#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A failure as a value: null when there is none, otherwise a text and an optional cause that
// it wraps. Copies share one immutable record, so identity survives copying and `Is` can find
// a fixed error value through any depth of wrapping.
class Error {
 public:
  Error() = default;

  explicit operator bool() const { return rep_ != nullptr; }
  // The whole text, causes included; empty for no error.
  const std::string& Text() const;
  // The error this one wraps; null when there is none.
  Error Cause() const;
  // A number the failure carries (an HTTP status, say); 0 when none is carried.
  int Code() const { return rep_ ? rep_->code : 0; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    int code = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;

  friend Error NewError(std::string text, int code);
  friend Error Wrap(const Error& cause, std::string_view detail);
  friend Error Annotate(std::string_view context, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
};

// A new error with its own identity; `code` is what `Code` reports.
Error NewError(std::string text, int code = 0);
// "%w: detail": the cause's text, ": ", then the detail.
Error Wrap(const Error& cause, std::string_view detail);
// "context: %w": the context, ": ", then the cause's text.
Error Annotate(std::string_view context, const Error& cause);
// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

}  // namespace platform
