#include "internal/components/translate/context.hpp"

#include <string>

#include "internal/components/translate/resource.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

namespace translate {
namespace {

namespace log = platform::log;

const Service* ServiceFrom(const platform::context::Context& ctx) {
  const Service* const* svc = ctx.Value<const Service*>(kServiceKey);
  return svc != nullptr ? *svc : nullptr;
}

// The elements joined by "/", those before the first non-empty one left out, then cleaned;
// empty when no element holds anything. The join is relative: http::CleanPath keeps a leading
// ".." there, so "..", "x" gives "../x".
std::string SlashJoin(std::string_view first, const std::vector<std::string>& rest, size_t from) {
  std::string joined;
  bool started = !first.empty();
  if (started) joined = first;
  for (size_t k = from; k < rest.size(); ++k) {
    if (started) {
      joined += '/';
    } else if (rest[k].empty()) {
      continue;
    }
    started = true;
    joined += rest[k];
  }
  if (!started) return std::string();
  return platform::http::CleanPath(joined);
}

}  // namespace

std::string Language(const platform::context::Context& ctx) {
  const std::string* lang = ctx.Value<std::string>(kLanguageKey);
  return lang != nullptr ? *lang : std::string();
}

std::vector<std::string> SupportedLanguages(const platform::context::Context& ctx) {
  const Service* svc = ServiceFrom(ctx);
  if (svc == nullptr) {
    log::Error("could not extract translation service from context for getting supported languages");
    return {};
  }
  return svc->SupportedLanguages();
}

std::string Path(const platform::context::Context& ctx, const std::vector<std::string>& pp) {
  return PathForLang(ctx, Language(ctx), pp);
}

std::string PathForLang(const platform::context::Context& ctx, std::string_view lang,
                        const std::vector<std::string>& pp) {
  log::Info("path for lang", "path", pp);
  const Service* svc = ServiceFrom(ctx);
  if (svc == nullptr) {
    log::Error("could not extract translation service from context for translating path", "ctx", ctx, "path",
               pp);
    return SlashJoin(std::string_view(), pp, 0);
  }
  // Only the first element can be a language code; a code further on is a page's name.
  const size_t from = !pp.empty() && svc->Supports(pp.front()) ? 1 : 0;
  return SlashJoin(lang, pp, from);
}

}  // namespace translate
