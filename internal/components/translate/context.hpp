#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"

namespace translate {

class Service;

// The key type of this unit's request-context values: "translationService" holds a
// `const Service*`, "language" a std::string.
struct contextKey {
  std::string_view name;
  bool operator==(const contextKey&) const = default;
};
inline constexpr contextKey kServiceKey{"translationService"};
inline constexpr contextKey kLanguageKey{"language"};

// The request's language code; empty, silently, when missing.
std::string Language(const platform::context::Context& ctx);
// The supported codes; empty, with an Error line, without the service.
std::vector<std::string> SupportedLanguages(const platform::context::Context& ctx);
// PathForLang with the request's language.
std::string Path(const platform::context::Context& ctx, const std::vector<std::string>& pp);
// The slash-joined, cleaned path of `lang` and `pp`, a leading language code of `pp` dropped.
std::string PathForLang(const platform::context::Context& ctx, std::string_view lang,
                        const std::vector<std::string>& pp);

}  // namespace translate
