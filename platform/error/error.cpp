/*
 * Builds and inspects error values as chains of shared immutable records. Wrapping copies the
 * cause's text into the new record and links to the cause's record, so reading a text needs no
 * walk, while Is follows the links and compares record addresses.
 */
#include "platform/error/error.hpp"

namespace platform {

const std::string& Error::Text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

Error NewError(std::string text, int code) {
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), nullptr, code}));
}

Error Wrap(const Error& cause, std::string_view detail) {
  std::string text = cause.Text();
  text += ": ";
  text += detail;
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), cause.rep_, cause.Code()}));
}

Error Annotate(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Error::Rep>(Error::Rep{std::move(text), cause.rep_, cause.Code()}));
}

bool Is(const Error& err, const Error& target) {
  // Handled apart because the loop stops at null and so could not match a null target.
  if (!target) return !err;
  for (const Error::Rep* r = err.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace platform
