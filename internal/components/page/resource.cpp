#include "internal/components/page/resource.hpp"

#include <re2/re2.h>

#include "platform/log/log.hpp"

namespace page {

const platform::Error ErrNotFound = platform::NewError("not found");
const platform::Error ErrMalFormedInput = platform::NewError("mal formed input");

namespace {

re2::RE2::Options TitleOptions() {
  // Latin-1: every byte is one character, so "." takes any byte but the line feed and the
  // content file's bytes come back unchanged, whatever their encoding.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

// Compiled when the program starts; shared read-only.
const re2::RE2 kTitle(R"((?m)^#\s+(.+)$)", TitleOptions());

}  // namespace

bool matchTitle(std::string_view text, std::string& title) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kTitle, &title);
}

std::string_view titleLine(std::string_view text) {
  re2::StringPiece match;
  if (!kTitle.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return {};
  }
  return std::string_view(match.data(), match.size());
}

std::shared_ptr<Service> New(std::shared_ptr<platform::webdav::Store> fs, std::string_view imageBaseURL,
                             int concurrency, ContentMode mode, std::size_t maxContent) {
  auto [entries, err] = fs->ReadDir("/");
  if (err) platform::log::Error("could not read dir", "err", err);
  platform::log::Info("file info", "info", entries);
  return std::make_shared<Service>(std::move(fs), imageBaseURL, concurrency, mode, maxContent);
}

}  // namespace page
