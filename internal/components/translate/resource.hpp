#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/http.hpp"

namespace translate {

using Translations = std::unordered_map<std::string, std::string>;

// The supported languages and the default one. Built once by New, read-only afterwards; always
// held by a shared_ptr, which the language wrapper keeps.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::unordered_map<std::string, Translations> translations, std::string default_language);

  // The language wrapper: passes requests that begin with a supported language on without
  // it, and redirects (302) all others to the same path under the detected language. The
  // wrapper keeps the service alive.
  platform::http::Handler Middleware(platform::http::Handler next) const;

  // Every supported language code once, in no defined order.
  std::vector<std::string> SupportedLanguages() const;
  bool Supports(std::string_view code) const;

  // The language to redirect to for an "Accept-Language" value.
  std::string detectLanguage(std::string_view header) const;

 private:
  std::unordered_map<std::string, Translations> translations_;
  std::string defaultLanguage_;
};

// The fixed table: "de" and "en", default "de".
std::shared_ptr<const Service> New();

}  // namespace translate
