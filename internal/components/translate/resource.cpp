#include "internal/components/translate/resource.hpp"

#include <algorithm>
#include <utility>

namespace translate {
namespace {

// White space as Unicode defines it, in UTF-8: the ASCII blanks and these sequences.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each sequence starts with a lead byte and goes on with continuation bytes only, so matching
// bytes at either end finds exactly the characters a UTF-8 decoder would find there, whatever
// invalid bytes lie next to them.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

Service::Service(std::unordered_map<std::string, Translations> translations, std::string default_language)
    : translations_(std::move(translations)), defaultLanguage_(std::move(default_language)) {}

std::vector<std::string> Service::SupportedLanguages() const {
  std::vector<std::string> languages;
  languages.reserve(translations_.size());
  for (const auto& [code, texts] : translations_) languages.push_back(code);
  return languages;
}

bool Service::Supports(std::string_view code) const {
  // The table holds a handful of codes: comparing them in turn needs no key string, which a
  // hashed look-up with std::string keys would build for every candidate.
  return std::any_of(translations_.begin(), translations_.end(),
                     [code](const auto& entry) { return entry.first == code; });
}

std::string Service::detectLanguage(std::string_view header) const {
  if (header.empty()) return defaultLanguage_;
  // Header order alone decides: quality values are never read, and codes match byte for byte.
  for (;;) {
    const size_t comma = header.find(',');
    std::string_view tag = TrimSpace(header.substr(0, comma));
    tag = tag.substr(0, tag.find(';'));
    if (Supports(tag)) return std::string(tag);
    const std::string_view base = tag.substr(0, tag.find('-'));
    if (Supports(base)) return std::string(base);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return defaultLanguage_;
}

std::shared_ptr<const Service> New() {
  return std::make_shared<const Service>(
      std::unordered_map<std::string, Translations>{
          {"de", Translations{{"home", "Startseite"}}},
          {"en", Translations{{"home", "Home"}}},
      },
      "de");
}

}  // namespace translate
