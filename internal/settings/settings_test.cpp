#include "internal/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "tests/support/process.hpp"

namespace settings {
namespace {

TEST(ParsePort, UnsetBadOrZeroMeansTheFallback) {
  const struct { const char* value; std::int64_t want; } cases[] = {
      {"", 8080}, {"abc", 8080}, {" 8081", 8080}, {"8081 ", 8080}, {"0", 8080}, {"+0", 8080},
      {"-0", 8080}, {"+", 8080}, {"-", 8080}, {"+-5", 8080}, {"99999999999999999999", 8080},
      {"8081", 8081}, {"+9000", 9000}, {"-1", -1}, {"70000", 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParsePort(c.value, 8080), c.want);
  }
}

TEST(ValidOrigin, AcceptsOnlyAnHttpOrHttpsOrigin) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://images.example.org", true},
      {"http://localhost:8081", true},
      {"http://127.0.0.1:1", true},
      {"https://a-b.example", true},
      {"https://images.example.org/", false},
      {"https://images.example.org/img", false},
      {"https://images.example.org?x=1", false},
      {"https://images.example.org#top", false},
      {"https://user@images.example.org", false},
      {"ftp://images.example.org", false},
      {"//images.example.org", false},
      {"images.example.org", false},
      {"https://", false},
      {"http://:8081", false},
      {"http://localhost:", false},
      {"http://localhost:65536", false},
      {"http://localhost:80a", false},
      {"https://exa mple.org", false},
      {"https://example.org\r\nX: y", false},
      {"HTTPS://example.org", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!ValidOrigin(c.url), c.ok);
  }
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { platform::log::SetSink(nullptr); }

  Settings LoadFrom(const std::map<std::string, std::string>& env) {
    return Load([&](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  std::vector<std::string> lines;
};

TEST_F(LoadTest, UnsetMeansTheDefaultsWithoutALogLine) {
  const Settings s = LoadFrom({});
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.images_port, 8081);
  EXPECT_EQ(s.content_origin, SITE_CONTENT_ORIGIN);
  EXPECT_EQ(s.content_ca_file, "");
  EXPECT_EQ(s.test_pw, "");
  EXPECT_EQ(s.image_service_base_url, IMAGE_SERVICE_BASE_URL);
  EXPECT_EQ(s.page_content, PageContent::kPlaceholder);
  EXPECT_EQ(s.site_url, "https://" SITE_DOMAIN);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoadTest, TakesEveryVariable) {
  const Settings s = LoadFrom({{"PORT", "9000"},
                               {"IMAGES_PORT", "+9001"},
                               {"CONTENT_ORIGIN", "https://dav.example.org:8443"},
                               {"CONTENT_CA_FILE", "/etc/ca.pem"},
                               {"TEST_PW", "secret"},
                               {"PREVIEW_KEY", "geheim"},
                               {"IMAGE_SERVICE_BASE_URL", "http://localhost:8081"}});
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.images_port, 9001);
  EXPECT_EQ(s.content_origin, "https://dav.example.org:8443");
  EXPECT_EQ(s.content_ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.test_pw, "secret");
  EXPECT_EQ(s.preview_key, "geheim");
  EXPECT_EQ(s.image_service_base_url, "http://localhost:8081");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoadTest, ARefusedImageServiceOriginIsLoggedOnceAndTheBuiltInKept) {
  const struct { const char* value; bool logged; } cases[] = {
      {"https://images.example.org/x", true}, {"ftp://images.example.org", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const Settings s = LoadFrom({{"IMAGE_SERVICE_BASE_URL", c.value}});
    EXPECT_EQ(s.image_service_base_url, IMAGE_SERVICE_BASE_URL);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(lines[0].find(std::string(" ERROR invalid image service base url value=") + c.value + " err="),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(LoadTest, ContentConcurrencyIsAWholeNumberFromOneTo256) {
  const struct {
    const char* value;
    int want;
  } cases[] = {
      {"", 1},   {"1", 1},   {"2", 2},    {"16", 16},  {"256", 256}, {"0", 0},   {"257", 0},
      {"-4", 0}, {"+4", 0},  {" 4", 0},   {"4 ", 0},   {"4x", 0},    {"four", 0}, {"1.5", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const Settings s = LoadFrom({{"CONTENT_CONCURRENCY", c.value}});
    // 0: refused, logged once, and the default 1 kept.
    EXPECT_EQ(s.content_concurrency, c.want == 0 ? 1 : c.want);
    ASSERT_EQ(lines.size(), c.want == 0 ? 1u : 0u);
    if (c.want == 0) {
      std::string want = " ERROR invalid setting name=CONTENT_CONCURRENCY value=";
      platform::log::AppendQuotedIfNeeded(want, c.value);
      want += " accepted=\"a whole number from 1 to 256\" default=1\n";
      EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
  }
}

TEST_F(LoadTest, ServerThreadsChooseTheCore) {
  const struct {
    const char* value;
    std::optional<int> want;
    bool logged;
  } cases[] = {
      {"", 0, false},          {"cores", 0, false},     {"1", 1, false},
      {"256", 256, false},     {"per-connection", std::nullopt, false},
      {"0", 0, true},          {"257", 0, true},        {"Cores", 0, true},
      {" 4", 0, true},         {"-1", 0, true},         {"Per-Connection", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const Settings s = LoadFrom({{"SERVER_THREADS", c.value}});
    EXPECT_EQ(s.server_loops, c.want);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      std::string want = " ERROR invalid setting name=SERVER_THREADS value=";
      platform::log::AppendQuotedIfNeeded(want, c.value);
      want += " accepted=\"cores, a whole number from 1 to 256, or per-connection\" default=cores\n";
      EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(LoadFrom({}).server_loops, 0);
}

TEST_F(LoadTest, PageContentIsOneOfTwoModes) {
  const struct {
    const char* value;  // nullptr: unset
    PageContent want;
    const char* logged;  // the Error line after its time stamp; nullptr for none
  } cases[] = {
      {nullptr, PageContent::kPlaceholder, nullptr},
      {"", PageContent::kPlaceholder, nullptr},
      {"placeholder", PageContent::kPlaceholder, nullptr},
      {"markdown", PageContent::kMarkdown, nullptr},
      {"Markdown", PageContent::kPlaceholder,
       "ERROR invalid setting name=PAGE_CONTENT value=Markdown accepted=\"placeholder markdown\" default=placeholder"},
      {" markdown", PageContent::kPlaceholder,
       "ERROR invalid setting name=PAGE_CONTENT value=\" markdown\" accepted=\"placeholder markdown\" default=placeholder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    lines.clear();
    std::map<std::string, std::string> env;
    if (c.value) env["PAGE_CONTENT"] = c.value;
    EXPECT_EQ(LoadFrom(env).page_content, c.want);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(lines[0].ends_with(std::string(" ") + c.logged + "\n")) << lines[0];
    }
  }
}

TEST_F(LoadTest, ARangeTakesPlainWholeNumbersInsideItAndLogsTheRest) {
  const struct {
    const char* value;
    std::int64_t want;
    bool logged;
  } cases[] = {
      {"", 1920, false},  {"1920", 1920, false}, {"16", 16, false},   {"8192", 8192, false}, {"15", 1920, true},
      {"8193", 1920, true}, {"-5", 1920, true},  {"+900", 1920, true}, {"12px", 1920, true}, {" 900", 1920, true},
      {"99999999999999999999", 1920, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    EXPECT_EQ(ParseRange("IMAGES_MAX_WIDTH", c.value, 16, 8192, 1920), c.want);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      std::string want = " ERROR invalid setting name=IMAGES_MAX_WIDTH value=";
      platform::log::AppendQuotedIfNeeded(want, c.value);
      want += " accepted=\"a whole number from 16 to 8192\" default=1920\n";
      EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
  }
}

TEST_F(LoadTest, ImageSizeAndCacheSettings) {
  const struct {
    const char* width;
    const char* cache;
    std::int64_t want_width, want_cache;
    std::size_t lines;
  } cases[] = {
      {"", "", 1920, 256, 0},       {"1280", "64", 1280, 64, 0}, {"16", "0", 16, 0, 0},
      {"4000px", "-1", 1920, 256, 2}, {"8193", "1048577", 1920, 256, 2}, {"15", "1048576", 1920, 1048576, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.width) + " / " + c.cache);
    lines.clear();
    const Settings s = LoadFrom({{"IMAGES_MAX_WIDTH", c.width}, {"IMAGES_CACHE_MB", c.cache}});
    EXPECT_EQ(s.images_max_width, c.want_width);
    EXPECT_EQ(s.images_cache_mb, c.want_cache);
    EXPECT_EQ(lines.size(), c.lines);
  }
}

TEST_F(LoadTest, ImagesPrepareIsOnUnlessOff) {
  const struct {
    const char* value;  // nullptr: unset
    bool want;
    const char* logged;  // the Error line after its time stamp; nullptr for none
  } cases[] = {
      {nullptr, true, nullptr},
      {"", true, nullptr},
      {"on", true, nullptr},
      {"off", false, nullptr},
      {"OFF", true, "ERROR invalid setting name=IMAGES_PREPARE value=OFF accepted=\"on off\" default=on"},
      {"0", true, "ERROR invalid setting name=IMAGES_PREPARE value=0 accepted=\"on off\" default=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    lines.clear();
    std::map<std::string, std::string> env;
    if (c.value) env["IMAGES_PREPARE"] = c.value;
    EXPECT_EQ(LoadFrom(env).images_prepare, c.want);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(lines[0].ends_with(std::string(" ") + c.logged + "\n")) << lines[0];
    }
  }
}

TEST_F(LoadTest, ContentMaxAge) {
  const struct {
    const char* value;
    std::int64_t want;
    std::size_t lines;
  } cases[] = {
      {"", 0, 0}, {"0", 0, 0}, {"1", 1, 0}, {"86400", 86400, 0}, {"86401", 0, 1}, {"-5", 0, 1}, {"2s", 0, 1}, {" 2", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    EXPECT_EQ(LoadFrom({{"CONTENT_MAX_AGE", c.value}}).content_max_age, c.want);
    EXPECT_EQ(lines.size(), c.lines);
  }
}

TEST_F(LoadTest, SiteURLIsAnOrigin) {
  const struct {
    const char* value;
    const char* want;
    std::size_t lines;
  } cases[] = {
      {"", "https://" SITE_DOMAIN, 0},
      {"https://www.example.org", "https://www.example.org", 0},
      {"http://localhost:8080", "http://localhost:8080", 0},
      {"https://www.example.org/", "https://" SITE_DOMAIN, 1},
      {"www.example.org", "https://" SITE_DOMAIN, 1},
      {"https://www.example.org/de", "https://" SITE_DOMAIN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    EXPECT_EQ(LoadFrom({{"SITE_URL", c.value}}).site_url, c.want);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines) {
      EXPECT_NE(lines[0].find(" ERROR invalid setting name=SITE_URL value="), std::string::npos) << lines[0];
    }
  }
}

TEST_F(LoadTest, OpsAddrIsAHostAndPort) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"", ""},
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {":9090", ":9090"},
      {"localhost:1", "localhost:1"},
      {"[::1]:65535", "[::1]:65535"},
      {"9090", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:09090", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:90 ", ""},
      {"exa mple:90", ""},
      {"[]:90", ""},
      {"http://127.0.0.1:9090", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    const Settings s = LoadFrom({{"OPS_ADDR", c.value}});
    EXPECT_EQ(s.ops_addr, c.want);
    const bool refused = *c.value != 0 && *c.want == 0;
    ASSERT_EQ(lines.size(), refused ? 1u : 0u);
    if (refused) {
      std::string want = " ERROR invalid setting name=OPS_ADDR value=";
      platform::log::AppendQuotedIfNeeded(want, c.value);
      want += " accepted=\"host:port with a port from 1 to 65535\" default=off\n";
      EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    }
  }
}

TEST_F(LoadTest, ShutdownGraceIsUpToAnHour) {
  const struct {
    const char* value;
    std::int64_t want;
    std::size_t lines;
  } cases[] = {{"", 0, 0}, {"0", 0, 0}, {"5", 5, 0}, {"3600", 3600, 0}, {"3601", 0, 1}, {"-1", 0, 1}, {"5s", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    EXPECT_EQ(LoadFrom({{"SHUTDOWN_GRACE", c.value}}).shutdown_grace, c.want);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines) {
      EXPECT_NE(lines[0].find(" ERROR invalid setting name=SHUTDOWN_GRACE value="), std::string::npos);
    }
  }
}

TEST_F(LoadTest, ContentCacheBounds) {
  const struct {
    const char* stale;
    const char* mb;
    std::int64_t want_stale;
    std::int64_t want_mb;
    std::size_t lines;
  } cases[] = {
      {"", "", 86400, 64, 0},          {"0", "1", 0, 1, 0},           {"31536000", "1048576", 31536000, 1048576, 0},
      {"31536001", "0", 86400, 64, 2}, {"-1", "1048577", 86400, 64, 2}, {"1h", "64M", 86400, 64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stale) + " / " + c.mb);
    lines.clear();
    const Settings s = LoadFrom({{"CONTENT_STALE_IF_ERROR", c.stale}, {"CONTENT_CACHE_MB", c.mb}});
    EXPECT_EQ(s.content_stale_if_error, c.want_stale);
    EXPECT_EQ(s.content_cache_mb, c.want_mb);
    EXPECT_EQ(lines.size(), c.lines);
  }
}

TEST_F(LoadTest, EdgePurgeTakesHttpOriginsOnlyWithTheContentCache) {
  const struct {
    const char* purge;
    const char* max_age;  // CONTENT_MAX_AGE
    const char* edge_max_age;
    std::vector<std::string> want;
    std::int64_t want_edge_max_age;
    std::size_t lines;
  } cases[] = {
      {"", "", "", {}, 86400, 0},
      {"http://127.0.0.1:6081", "2", "", {"http://127.0.0.1:6081"}, 86400, 0},
      {"http://a.example:6081, http://[::1]:80", "2", "3600", {}, 3600, 1},
      {"http://a.example:6081, http://b.example", "2", "31536000", {"http://a.example:6081", "http://b.example"},
       31536000, 0},
      {"http://127.0.0.1:6081", "", "", {}, 86400, 1},   // no content cache: nothing sees a change
      {"https://cdn.example", "2", "", {}, 86400, 1},    // plain http only
      {"http://127.0.0.1:6081/purge", "2", "", {}, 86400, 1},
      {"http://a.example:6081,", "2", "", {}, 86400, 1},  // an empty item
      {"127.0.0.1:6081", "2", "0", {}, 86400, 2},
      {"http://127.0.0.1:6081", "2", "1d", {"http://127.0.0.1:6081"}, 86400, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purge) + " / " + c.max_age + " / " + c.edge_max_age);
    lines.clear();
    const Settings s =
        LoadFrom({{"EDGE_PURGE", c.purge}, {"CONTENT_MAX_AGE", c.max_age}, {"EDGE_MAX_AGE", c.edge_max_age}});
    EXPECT_EQ(s.edge_purge, c.want);
    EXPECT_EQ(s.edge_max_age, c.want_edge_max_age);
    ASSERT_EQ(lines.size(), c.lines) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_NE(line.find("ERROR invalid setting"), std::string::npos) << line;
  }
}

// ---- the table against the README and the packaged files ----------------------------------

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::ReadFile(std::string(SITE_SOURCE_DIR) + "/" + path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The run-time table of the README: each variable's name and its meaning.
std::map<std::string, std::string> ReadmeRows() {
  std::map<std::string, std::string> rows;
  bool inside = false;
  for (const std::string& line : FileLines("README.md")) {
    if (line.starts_with("Run time (environment")) inside = true;
    if (!inside) continue;
    if (!rows.empty() && line.empty()) break;
    if (!line.starts_with("| `")) continue;
    const std::size_t end = line.find('`', 3);
    const std::string name = line.substr(3, end - 3);
    EXPECT_FALSE(rows.contains(name)) << name << " has two rows";
    rows[name] = line.substr(line.find('|', end) + 1);
  }
  return rows;
}

// Whether the meaning names `word`: a number as a number of its own, a word in backticks.
bool Mentions(const std::string& meaning, std::string_view word) {
  if (!word.empty() && std::isdigit(static_cast<unsigned char>(word.front()))) {
    for (std::size_t at = meaning.find(word); at != std::string::npos; at = meaning.find(word, at + 1)) {
      const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(meaning[i])) != 0; };
      if ((at == 0 || !digit(at - 1)) && (at + word.size() == meaning.size() || !digit(at + word.size()))) return true;
    }
    return false;
  }
  return meaning.find("`" + std::string(word) + "`") != std::string::npos;
}

// What an environment file names, commented out as packaged: NAME to the value shown.
std::map<std::string, std::string> PackagedEntries(const std::string& path) {
  const std::map<std::string, std::string> built = {
      {"@CONTENT_ORIGIN@", SITE_CONTENT_ORIGIN},
      {"@IMAGE_SERVICE_BASE_URL@", IMAGE_SERVICE_BASE_URL},
      {"@SITE_DOMAIN@", SITE_DOMAIN},
  };
  std::map<std::string, std::string> entries;
  for (const std::string& line : FileLines(path)) {
    const std::size_t eq = line.find('=');
    if (!line.starts_with("#") || eq == std::string::npos || line.find(' ') < eq) continue;
    std::string value = line.substr(eq + 1);
    for (const auto& [from, to] : built) {
      if (const std::size_t at = value.find(from); at != std::string::npos) value.replace(at, from.size(), to);
    }
    entries[line.substr(1, eq - 1)] = value;
  }
  return entries;
}

// NAME=value of a service unit's Environment= lines.
std::map<std::string, std::string> UnitEnvironment(const std::string& path) {
  std::map<std::string, std::string> env;
  for (const std::string& line : FileLines(path)) {
    if (!line.starts_with("Environment=")) continue;
    std::istringstream words(line.substr(12));
    for (std::string kv; words >> kv;) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  return env;
}

TEST_F(LoadTest, ContentFileBound) {
  const struct {
    const char* kb;
    std::int64_t want;
    std::size_t lines;
  } cases[] = {{"", 1024, 0}, {"1", 1, 0}, {"65536", 65536, 0}, {"0", 1024, 1}, {"65537", 1024, 1}, {"1M", 1024, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kb);
    lines.clear();
    EXPECT_EQ(LoadFrom({{"CONTENT_FILE_MAX_KB", c.kb}}).content_file_max_kb, c.want);
    EXPECT_EQ(lines.size(), c.lines);
  }
}

TEST(Table, EveryRowHasItsReadmeRowWithItsProgramsRangeAndDefault) {
  const auto readme = ReadmeRows();
  std::set<std::string> named;
  for (const Setting& row : Table()) {
    SCOPED_TRACE(row.name);
    named.insert(row.name);
    EXPECT_FALSE(row.help.empty());
    EXPECT_TRUE(Accepts(row, row.fallback)) << row.fallback;
    const auto it = readme.find(row.name);
    ASSERT_TRUE(it != readme.end()) << "README.md has no row";
    const std::string& meaning = it->second;
    const unsigned programs = meaning.starts_with(" site only")            ? kSite
                              : meaning.starts_with(" image service only") ? kImages
                                                                           : kBoth;
    EXPECT_EQ(row.programs, programs) << meaning;
    switch (row.kind) {
      case Kind::kWhole:
      case Kind::kThreads:
        EXPECT_TRUE(Mentions(meaning, std::to_string(row.lo))) << meaning;
        EXPECT_TRUE(Mentions(meaning, std::to_string(row.hi))) << meaning;
        EXPECT_TRUE(Mentions(meaning, row.fallback)) << meaning;
        if (row.kind == Kind::kThreads) {
          EXPECT_TRUE(Mentions(meaning, "per-connection")) << meaning;
        }
        break;
      case Kind::kWords: {
        std::istringstream words{std::string(row.words)};
        for (std::string w; words >> w;) EXPECT_TRUE(Mentions(meaning, w)) << meaning;
        EXPECT_TRUE(Mentions(meaning, row.fallback)) << meaning;
        break;
      }
      case Kind::kSwitch:
        EXPECT_TRUE(Mentions(meaning, "on") && Mentions(meaning, "off")) << meaning;
        EXPECT_TRUE(Mentions(meaning, row.fallback)) << meaning;
        break;
      case Kind::kPort:
        EXPECT_TRUE(Mentions(meaning, row.fallback)) << meaning;
        break;
      default:
        break;
    }
  }
  for (const auto& [name, meaning] : readme) EXPECT_TRUE(named.contains(name)) << name << " is not in the table";
}

TEST(Table, EachProgramsEnvironmentFileShowsItsSettingsAndTheirDefaults) {
  const struct {
    unsigned program;
    const char* env_file;
    const char* unit;
  } programs[] = {
      {kSite, "packaging/quillmere-ch.env.in", "packaging/quillmere-ch.service.in"},
      {kImages, "packaging/quillmere-images.env.in", "packaging/quillmere-images.service.in"},
  };
  const auto secrets = PackagedEntries("packaging/secret.env");
  for (const auto& p : programs) {
    SCOPED_TRACE(p.env_file);
    const auto entries = PackagedEntries(p.env_file);
    const auto unit = UnitEnvironment(p.unit);
    std::set<std::string> want;
    for (const Setting& row : Table()) {
      if ((row.programs & p.program) == 0) continue;
      SCOPED_TRACE(row.name);
      if (row.kind == Kind::kSecret) {
        EXPECT_TRUE(secrets.contains(row.name)) << "packaging/secret.env";
        continue;
      }
      want.insert(row.name);
      const auto it = entries.find(row.name);
      ASSERT_TRUE(it != entries.end()) << "not in the file";
      const std::string& shown = it->second;
      EXPECT_TRUE(Accepts(row, shown)) << shown;
      // The default, else the value the unit sets, else (for a setting off by default) an example.
      const auto set = unit.find(row.name);
      if (set != unit.end()) {
        EXPECT_EQ(shown, set->second);
      } else if (!row.fallback.empty() || (row.kind != Kind::kListenAddress && row.kind != Kind::kHttpOrigins)) {
        EXPECT_EQ(shown, row.fallback);
      }
    }
    std::set<std::string> got;
    for (const auto& [name, value] : entries) got.insert(name);
    EXPECT_EQ(got, want);
  }
  std::set<std::string> secret_rows, packaged_secrets;
  for (const Setting& row : Table()) {
    if (row.kind == Kind::kSecret) secret_rows.insert(row.name);
  }
  for (const auto& [name, value] : secrets) packaged_secrets.insert(name);
  EXPECT_EQ(packaged_secrets, secret_rows);
}

}  // namespace
}  // namespace settings
