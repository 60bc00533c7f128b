#include "web/resource.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/compress/compress.hpp"

namespace {

namespace files = platform::files;

const std::string kSource = SITE_SOURCE_DIR;
const std::string kBinary = SITE_BINARY_DIR;
const std::string kRobots = std::string("User-agent: *\nAllow: /\n\n# Host\nHost: https://") + SITE_DOMAIN + "\n";

// The file's bytes; fails the test when it cannot be read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view embedded(std::string_view path) {
  auto [entry, err] = web::Static().Stat(path);
  EXPECT_FALSE(err) << path << ": " << err.Text();
  return err ? std::string_view() : entry->data;
}

// The declarations of the first rule whose selector is exactly `selector` in minified CSS.
std::string_view ruleBody(std::string_view css, std::string_view selector) {
  for (std::size_t at = css.find(selector); at != std::string_view::npos; at = css.find(selector, at + 1)) {
    const bool starts = at == 0 || css[at - 1] == '}' || css[at - 1] == '{' || css[at - 1] == ',';
    const std::size_t open = at + selector.size();
    if (!starts || open >= css.size() || css[open] != '{') continue;
    const std::size_t close = css.find('}', open);
    return css.substr(open + 1, close - open - 1);
  }
  return {};
}

TEST(Static, PublishedAndBuiltFilesAreEmbeddedByteForByte) {
  const struct {
    const char* path;
    std::string source;
  } cases[] = {
      {"static/css/input.css", kSource + "/web/static/css/input.css"},
      {"static/css/output.css", kBinary + "/web/static/css/output.css"},
      {"static/favicon.png", kSource + "/web/static/favicon.png"},
      {"static/fonts/Outfit-Latin-Variable.woff2",
       kSource + "/node_modules/@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2"},
      {"static/fonts/Outfit-LatinExt-Variable.woff2",
       kSource + "/node_modules/@fontsource-variable/outfit/files/outfit-latin-ext-wght-normal.woff2"},
      {"static/js/htmx.min.js", kSource + "/node_modules/htmx.org/dist/htmx.min.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string want = readFile(c.source);
    const std::string_view got = embedded(c.path);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "embedded bytes differ from " << c.source;
  }
}

TEST(Static, TreeHoldsExactlyTheSevenFiles) {
  struct Seen {
    std::string path;
    bool dir;
    std::size_t size;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  const platform::Error err = web::Static().WalkDir(".", [&](std::string_view path, const files::Entry& e,
                                                             const platform::Error& walkErr) {
    EXPECT_FALSE(walkErr) << walkErr.Text();
    seen.push_back({std::string(path), e.dir, e.dir ? 0 : e.data.size()});
    return platform::Error();
  });
  EXPECT_FALSE(err) << err.Text();

  // The published assets have the sizes of their pinned releases; the others follow their sources.
  const std::size_t css = readFile(kBinary + "/web/static/css/output.css").size();
  const std::vector<Seen> want = {
      {".", true, 0},
      {"static", true, 0},
      {"static/css", true, 0},
      {"static/css/input.css", false, readFile(kSource + "/web/static/css/input.css").size()},
      {"static/css/output.css", false, css},
      {"static/favicon.png", false, readFile(kSource + "/web/static/favicon.png").size()},
      {"static/fonts", true, 0},
      {"static/fonts/Outfit-Latin-Variable.woff2", false, 32292},
      {"static/fonts/Outfit-LatinExt-Variable.woff2", false, 14808},
      {"static/js", true, 0},
      {"static/js/htmx.min.js", false, 51250},
      {"static/robots.txt", false, kRobots.size()},
  };
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].dir, want[i].dir);
    EXPECT_EQ(seen[i].size, want[i].size);
  }
  EXPECT_GT(css, 0u);
}

// The text files carry their gzip and brotli forms, each decoding to exactly the file and
// smaller than it; the fonts and the icon carry none.
TEST(Static, TextFilesCarryTheirCompressedForms) {
  const struct {
    const char* path;
    std::size_t max_br;  // an upper bound on the brotli size, well above what quality 11 gives
  } compressed[] = {
      {"static/css/output.css", 6000}, {"static/css/input.css", 1000}, {"static/js/htmx.min.js", 17000}};
  for (const auto& c : compressed) {
    SCOPED_TRACE(c.path);
    auto [entry, err] = web::Static().Stat(c.path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(entry->encodings.size(), 2u);
    for (const platform::files::Encoding& e : entry->encodings) {
      SCOPED_TRACE(e.coding);
      auto [decoded, derr] = platform::compress::Decode(e.coding, e.data);
      ASSERT_FALSE(derr) << derr.Text();
      EXPECT_EQ(decoded, entry->data);
      EXPECT_LT(e.data.size(), entry->data.size() / 2);
    }
    EXPECT_EQ(entry->encodings[0].coding, "br");
    EXPECT_EQ(entry->encodings[1].coding, "gzip");
    EXPECT_LT(entry->encodings[0].data.size(), c.max_br);
    EXPECT_LT(entry->encodings[0].data.size(), entry->encodings[1].data.size()) << "quality 11 beats level 9";
  }
  for (const char* path : {"static/favicon.png", "static/fonts/Outfit-Latin-Variable.woff2",
                           "static/fonts/Outfit-LatinExt-Variable.woff2"}) {
    EXPECT_TRUE(web::Static().Stat(path).first->encodings.empty()) << path;
  }
  // The robots file keeps only the forms that are smaller than its few bytes.
  for (const platform::files::Encoding& e : web::Static().Stat("static/robots.txt").first->encodings) {
    EXPECT_EQ(platform::compress::Decode(e.coding, e.data).first, kRobots);
    EXPECT_LT(e.data.size(), kRobots.size());
  }
}

TEST(Static, RobotsNamesTheSiteOrigin) {
  EXPECT_EQ(embedded("static/robots.txt"), kRobots);
}

TEST(Static, FaviconIsA128PixelRgbaPng) {
  const std::string_view png = embedded("static/favicon.png");
  ASSERT_GT(png.size(), 33u + 12u);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(u32(8), 13u);  // IHDR comes first and is 13 bytes long
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(u32(16), 128u);  // width
  EXPECT_EQ(u32(20), 128u);  // height
  EXPECT_EQ(int(png[24]), 8);  // bits per channel
  EXPECT_EQ(int(png[25]), 6);  // colour type: truecolour with alpha
  EXPECT_EQ(png.substr(png.size() - 12), std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

TEST(Static, StylesheetCarriesTheDesign) {
  const std::string_view css = embedded("static/css/output.css");
  EXPECT_TRUE(css.starts_with("/*! tailwindcss v4.1.18 | MIT License | https://tailwindcss.com */")) << css.substr(0, 80);

  // Two faces, Latin-Extended first: where the ranges overlap the later Latin face wins.
  std::vector<std::string_view> faces;
  for (std::size_t at = css.find("@font-face{"); at != std::string_view::npos; at = css.find("@font-face{", at + 1)) {
    faces.push_back(css.substr(at, css.find('}', at) - at));
  }
  ASSERT_EQ(faces.size(), 2u);
  const struct {
    const char* url;
    const char* range;  // an entry only this face covers
  } want[] = {
      {"url(../fonts/Outfit-LatinExt-Variable.woff2)", "U+A720-A7FF"},
      {"url(../fonts/Outfit-Latin-Variable.woff2)", "U+FFFD"},
  };
  for (std::size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(want[i].url);
    for (std::string_view part : {std::string_view(want[i].url), std::string_view(want[i].range),
                                  std::string_view("font-family:Outfit;"), std::string_view("font-style:normal"),
                                  std::string_view("font-weight:100 900"), std::string_view("font-display:swap"),
                                  std::string_view("format(\"woff2\")"), std::string_view("U+304,U+308,U+329")}) {
      EXPECT_NE(faces[i].find(part), std::string_view::npos) << part << " not in " << faces[i];
    }
  }

  EXPECT_NE(css.find("--font-sans:\"Outfit\",\"outfit\",sans-serif"), std::string_view::npos);
  EXPECT_NE(css.find("--default-font-family:var(--font-sans)"), std::string_view::npos);
  EXPECT_EQ(ruleBody(css, ".text-shadow-lg"), "text-shadow:0 0 20px var(--tw-text-shadow-color,black)");
  EXPECT_FALSE(ruleBody(css, ".prose").empty());
  EXPECT_FALSE(ruleBody(css, ".prose-invert").empty());
  const std::string_view img = ruleBody(css, ".prose img");
  for (std::string_view decl : {"display:block", "margin-left:auto", "margin-right:auto", "max-height:90vh"}) {
    EXPECT_NE(img.find(decl), std::string_view::npos) << decl << " not in .prose img{" << img << "}";
  }
}

// The stylesheet holds a utility exactly when the page markup uses it, so it must have been
// compiled from the current markup sources.
TEST(Static, StylesheetFollowsTheMarkup) {
  std::string markup;
  for (const char* dir : {"layouts", "components", "pages"}) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(kSource + "/web/" + dir, ec)) {
      const std::string name = f.path().filename().string();
      if (f.path().extension() == ".cpp" && !name.ends_with("_test.cpp")) markup += readFile(f.path().string());
    }
  }
  ASSERT_NE(markup.find("class"), std::string::npos) << "no page markup under web/layouts, web/components, web/pages";

  const std::string_view css = embedded("static/css/output.css");
  const struct {
    const char* cls;
    const char* selector;
  } cases[] = {
      {"bg-black", ".bg-black"},
      {"mix-blend-difference", ".mix-blend-difference"},
      {"object-cover", ".object-cover"},
      {"min-h-screen", ".min-h-screen"},
      {"text-justify", ".text-justify"},
      {"grid-rows-1", ".grid-rows-1"},
      {"bg-fuchsia-300", ".bg-fuchsia-300"},
  };
  int used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    const bool inMarkup = markup.find(c.cls) != std::string::npos;
    used += inMarkup;
    EXPECT_EQ(!ruleBody(css, c.selector).empty(), inMarkup);
  }
  EXPECT_GT(used, 0) << "the markup uses none of the classes looked for";
}

TEST(GetStaticFS, IsRootedAtTheStaticFolder) {
  auto [fs, err] = web::GetStaticFS();
  ASSERT_FALSE(err) << err.Text();

  auto [entries, dirErr] = fs.ReadDir(".");
  ASSERT_FALSE(dirErr) << dirErr.Text();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : entries) got.emplace_back(e.name, e.dir);
  const std::vector<std::pair<std::string, bool>> want = {
      {"css", true}, {"favicon.png", false}, {"fonts", true}, {"js", true}, {"robots.txt", false}};
  EXPECT_EQ(got, want);

  const struct {
    const char* name;
    const char* inStatic;
  } cases[] = {
      {"css/output.css", "static/css/output.css"},
      {"favicon.png", "static/favicon.png"},
      {"fonts/Outfit-LatinExt-Variable.woff2", "static/fonts/Outfit-LatinExt-Variable.woff2"},
      {"js/htmx.min.js", "static/js/htmx.min.js"},
      {"robots.txt", "static/robots.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entry, statErr] = fs.Stat(c.name);
    ASSERT_FALSE(statErr) << statErr.Text();
    EXPECT_FALSE(entry->dir);
    // the sub-tree shares the embedded bytes rather than copying them
    EXPECT_EQ(entry->data.data(), embedded(c.inStatic).data());
    EXPECT_EQ(entry->data.size(), embedded(c.inStatic).size());
  }

  auto [gone, goneErr] = fs.Stat("static/robots.txt");
  EXPECT_TRUE(platform::Is(goneErr, files::ErrNotExist)) << goneErr.Text();
}

}  // namespace
