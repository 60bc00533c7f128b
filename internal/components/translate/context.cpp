#include "internal/components/translate/context.hpp"

#include <algorithm>
#include <string>

#include "internal/components/translate/resource.hpp"
#include "platform/log/log.hpp"

namespace translate {
namespace {

namespace log = platform::log;

const Service* ServiceFrom(const platform::context::Context& ctx) {
  const Service* const* svc = ctx.Value<const Service*>(kServiceKey);
  return svc != nullptr ? *svc : nullptr;
}

// Lexical cleaning of a slash-separated path, relative or rooted: runs of slashes become one,
// "." elements go, ".." takes the element before it with it (a rooted path drops a leading
// ".." alone, a relative one keeps it), no trailing slash but for "/", and "." for nothing.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may not back up further: after the root, or after the leading ".." elements.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        const size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > 0 && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

// The elements joined by "/", those before the first non-empty one left out, then cleaned;
// empty when no element holds anything.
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
  return Clean(joined);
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
