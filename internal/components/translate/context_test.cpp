#include "internal/components/translate/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/components/translate/resource.hpp"
#include "platform/log/log.hpp"

namespace translate {
namespace {

namespace log = platform::log;
using platform::context::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Log lines without their date and time, which are checked for their form.
struct LogLines {
  LogLines() {
    log::SetSink([this](std::string_view line) {
      static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      std::string text(line);
      EXPECT_TRUE(std::regex_search(text, stamp)) << text;
      EXPECT_TRUE(text.ends_with('\n')) << text;
      lines.push_back(text.substr(20, text.size() - 21));
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> lines;
};

std::string Quoted(std::string_view text) {
  std::string out;
  log::AppendQuotedIfNeeded(out, text);
  return out;
}

// The list as the log writes it after "path=".
std::string PathValue(const std::vector<std::string>& pp) {
  std::string text = "[";
  for (size_t i = 0; i < pp.size(); ++i) text += (i > 0 ? " " : "") + pp[i];
  return Quoted(text + "]");
}

class ContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Service> svc_ = New();
  Context WithAll(const std::string& lang) const {
    return Context().WithValue(kServiceKey, svc_.get()).WithValue(kLanguageKey, lang);
  }
};

TEST_F(ContextTest, PathForLang) {
  using V = std::vector<std::string>;
  const struct { const char* lang; V pp; const char* want; } cases[] = {
      {"de", {"en", "travel"}, "de/travel"},
      {"de", {"travel"}, "de/travel"},
      {"de", {"en", ""}, "de"},
      {"de", {}, "de"},
      {"en", {"en"}, "en"},
      {"de", {"de", "en", "x"}, "de/en/x"},  // only the first element is a candidate
      {"de", {"x", "en"}, "de/x/en"},
      {"de", {"EN", "x"}, "de/EN/x"},
      {"de", {"a", "..", "b"}, "de/b"},
      {"de", {"x/"}, "de/x"},
      {"de", {".."}, "."},
      {"de", {"..", "..", "x"}, "../x"},  // a relative path keeps a ".." with nothing before it
      {"de", {"a", ".", "b", "", "c//d/."}, "de/a/b/c/d"},
      {"", {"travel"}, "travel"},
      {"", {""}, ""},
      {"", {"", "", ""}, ""},
      {"", {"", "a", "", "b"}, "a/b"},  // empty elements count only after the first non-empty one
      {"", {"", "/a", "b/"}, "/a/b"},  // rooted only when the first non-empty element is
      {"", {"/..", "x"}, "/x"},        // a rooted ".." at the start goes alone
      {"", {"..", "a", "..", "..", "b"}, "../../b"},
      {"", {"a/../.."}, ".."},
      {"", {"/"}, "/"},
      {"", {"."}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lang " << testing::PrintToString(c.lang) << ", elements "
                                    << testing::PrintToString(c.pp));
    LogLines logs;
    EXPECT_EQ(PathForLang(WithAll("en"), c.lang, c.pp), c.want);
    EXPECT_THAT(logs.lines, ElementsAre("INFO path for lang path=" + PathValue(c.pp)));
  }
}

TEST_F(ContextTest, PresentValues) {
  LogLines logs;
  const Context ctx = WithAll("en");
  EXPECT_EQ(Language(ctx), "en");
  EXPECT_THAT(SupportedLanguages(ctx), UnorderedElementsAre("de", "en"));
  // The site link: "/" and the request path under its own language.
  EXPECT_EQ(Path(ctx, {""}), "en");
  EXPECT_EQ(Path(ctx, {"de", "travel"}), "en/travel");
  EXPECT_THAT(logs.lines, ElementsAre(R"(INFO path for lang path=[])", R"(INFO path for lang path="[de travel]")"));
}

TEST_F(ContextTest, MissingValuesGiveEmptyResultsAndTheirErrorLine) {
  const std::string no_service_path = "ERROR could not extract translation service from context for translating path";
  const Context lang_only = Context().WithValue(kLanguageKey, std::string("de"));
  // Present only under the right key type and with the right value type.
  const Context wrong_types = Context()
                                  .WithValue(std::string("translationService"), svc_.get())
                                  .WithValue(std::string("language"), std::string("en"))
                                  .WithValue(kServiceKey, const_cast<Service*>(svc_.get()))
                                  .WithValue(kLanguageKey, std::string_view("en"));
  const Context null_service = Context().WithValue(kServiceKey, static_cast<const Service*>(nullptr));

  const struct {
    const char* name;
    std::function<std::string()> call;
    const char* want;
    std::vector<std::string> lines;
  } cases[] = {
      {"Language, empty context", [] { return Language(Context()); }, "", {}},
      {"Language, wrong types", [&] { return Language(wrong_types); }, "", {}},
      {"SupportedLanguages, empty context",
       [] { return testing::PrintToString(SupportedLanguages(Context())); }, "{}",
       {"ERROR could not extract translation service from context for getting supported languages"}},
      {"SupportedLanguages, wrong types",
       [&] { return testing::PrintToString(SupportedLanguages(wrong_types)); }, "{}",
       {"ERROR could not extract translation service from context for getting supported languages"}},
      {"SupportedLanguages, null service",
       [&] { return testing::PrintToString(SupportedLanguages(null_service)); }, "{}",
       {"ERROR could not extract translation service from context for getting supported languages"}},
      // lang and the language code in the elements are both kept: nothing is dropped.
      {"PathForLang", [&] { return PathForLang(lang_only, "de", {"en", "travel"}); }, "en/travel",
       {R"(INFO path for lang path="[en travel]")",
        no_service_path + " ctx=" + Quoted(lang_only.String()) + R"( path="[en travel]")"}},
      {"PathForLang, nothing to join", [] { return PathForLang(Context(), "de", {"", ""}); }, "",
       {R"(INFO path for lang path="[ ]")", no_service_path + " ctx=" + Quoted(Context().String()) +
                                                R"( path="[ ]")"}},
      {"Path, wrong types", [&] { return Path(wrong_types, {"de", "..", "x"}); }, "x",
       {R"(INFO path for lang path="[de .. x]")",
        no_service_path + " ctx=" + Quoted(wrong_types.String()) + R"( path="[de .. x]")"}},
      // Without a language the path stays without one.
      {"Path, service without language",
       [&] { return Path(Context().WithValue(kServiceKey, svc_.get()), {"en", "travel"}); }, "travel",
       {R"(INFO path for lang path="[en travel]")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(logs.lines, c.lines);
  }
}

}  // namespace
}  // namespace translate
