#include "internal/components/translate/resource.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/text.hpp"

namespace translate {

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
    std::string_view tag = platform::text::TrimUnicodeSpace(header.substr(0, comma));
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
