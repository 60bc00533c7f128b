/*
 * Tests the image service in two layers: tables of inputs for its pure functions, then requests
 * sent through the routed handler against a content server that cannot be reached. In the size and
 * width tables 0 stands for a refusal, which works because no accepted value can be 0: value_or(0)
 * folds the empty result into the same comparison. ParseSvg reads a generated placeholder back as
 * XML, and Serve calls a handler in process and returns what it recorded, so no listening socket
 * is needed.
 */
#include "internal/imageservice/service.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/components/images/uid.hpp"
#include "internal/imageservice/etag.hpp"
#include "internal/imageservice/variant.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

#include "tests/support/recorder.hpp"

namespace imageservice {
namespace {

namespace http = platform::http;
using testsupport::Recorder;

// "10000" and the twenty-digit text are refused by their length before any digit is added up, so
// the int cannot overflow. "9999" passes the length check and falls at the range check instead.
TEST(ParseDimension, TakesOnlyPlainWholeNumbersFrom1To4000) {
  const struct {
    const char* text;
    int want;  // 0: refused
  } cases[] = {
      {"1", 1}, {"500", 500}, {"1000", 1000}, {"4000", 4000}, {"0", 0}, {"4001", 0}, {"9999", 0},
      {"10000", 0}, {"", 0}, {"-5", 0}, {"+5", 0}, {"05", 0}, {"5.0", 0}, {"5 ", 0}, {"a", 0}, {"1e3", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDimension(c.text);
    EXPECT_EQ(got.value_or(0), c.want);
  }
}

// `ok` speaks for the whole document and the other fields for its root alone, so a name can be
// filled in while `ok` is false.
struct SvgRoot {
  std::string name, width, height;
  bool ok = false;
};

// Parses `svg` as XML and reads its root element's size.
SvgRoot ParseSvg(const std::string& svg) {
  SvgRoot root;
  // With namespaces on and a blank as separator, the parser reports an element as "URI
  // local-name", the form the test compares. Attributes without a prefix belong to no namespace
  // and keep their bare names.
  XML_Parser p = XML_ParserCreateNS("UTF-8", ' ');
  XML_SetUserData(p, &root);
  XML_SetStartElementHandler(p, [](void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<SvgRoot*>(ud);
    // The handler runs for every element, and a name already set means the root is done. Without
    // this, the width="100%" of the inner rect would replace the root's "1000".
    if (!r->name.empty()) return;
    r->name = name;
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      if (std::string(attrs[i]) == "width") r->width = attrs[i + 1];
      if (std::string(attrs[i]) == "height") r->height = attrs[i + 1];
    }
  });
  // The last argument marks this as the final piece of input, so an element left open is an error
  // and not a wait for more.
  root.ok = XML_Parse(p, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return root;
}

TEST(PlaceholderSVG, IsWellFormedSvgOfTheAskedSize) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {1000, 500}, {4000, 4000}, {601, 500}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::string svg = PlaceholderSVG(w, h);
    const SvgRoot root = ParseSvg(svg);
    EXPECT_TRUE(root.ok) << svg;
    EXPECT_EQ(root.name, "http://www.w3.org/2000/svg svg") << "expected the SVG namespace";
    EXPECT_EQ(root.width, std::to_string(w));
    EXPECT_EQ(root.height, std::to_string(h));
  }
}

Recorder Serve(const http::Handler& h, const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r;
  r.method = "GET";
  r.url->path = path;
  // Answer reads If-None-Match through this pointer, so a request without extra fields still
  // carries an empty set of them.
  auto fields = std::make_shared<http::Headers>();
  for (const auto& [k, v] : headers) fields->Add(k, v);
  r.header = fields;
  Recorder w;
  h(w, r);
  return w;
}


// The site's own reader: what an odd query gets.
TEST(WidthFor, ReadsTheQueryAsTheSiteDoes) {
  const struct {
    const char* query;
    int want;  // 0: refused
  } cases[] = {
      {"%77=640", 640},          // an escaped name is its name
      {"w=%36%34%30", 640},      // an escaped value its value
      {"w=640;x=1", 1920},       // a pair holding ";" is no pair: no width asked
      {"x;w=5&w=320", 320},      // nor does it hide the next
      {"w=64%zz", 1920},         // nor is one with a broken escape
      {"w=64%zz&w=320", 320},
      {"w=%2B640", 0},           // "+640" stays refused, as does "w=+640" (a blank)
      {"W=640", 1920},           // names are case-sensitive
      {"w", 0},                  // a bare name is an empty value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(WidthFor(c.query, 1920).value_or(0), c.want);
    // A want of 1920 in this table means that no width was asked, so the query reader must find no
    // "w" in exactly those rows. A row that asked for w=1920 itself would break this check.
    EXPECT_EQ(platform::text::QueryValue(c.query, "w").has_value(), c.want != 1920);
  }
}

// The maximum caps the steps: 700 under 1000 becomes the step 960, while 990 finds no step between
// itself and 1000 and gets 1000. Under 200 even the first step, 320, is too wide, so 100 becomes
// 200.
TEST(WidthFor, RoundsUpToAStepWithinTheMaximum) {
  const struct {
    const char* query;
    int max_width;
    int want;  // 0: refused
  } cases[] = {
      {"", 1920, 1920},        {"w=640", 1920, 640},    {"w=641", 1920, 960},   {"w=16", 1920, 320},
      {"w=1920", 1920, 1920},  {"w=1601", 1920, 1920},  {"w=15", 1920, 0},      {"w=1921", 1920, 0},
      {"w=0", 1920, 0},        {"w=-640", 1920, 0},     {"w=+640", 1920, 0},    {"w=", 1920, 0},
      {"w=abc", 1920, 0},      {"w=640px", 1920, 0},    {"w=99999999999", 1920, 0},
      {"x=1&w=320", 1920, 320}, {"w=320&w=999", 1920, 320}, {"width=5", 1920, 1920},
      {"w=990", 1000, 1000},   {"w=700", 1000, 960},    {"", 1000, 1000},       {"w=1000", 1000, 1000},
      {"w=2500", 2560, 2560},  {"w=100", 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " max " + std::to_string(c.max_width));
    const auto got = WidthFor(c.query, c.max_width);
    EXPECT_EQ(got.value_or(0), c.want);
    if (got) {
      // Rounding must settle after one pass: 641 becomes 960, and asking for 960 gives 960 again.
      EXPECT_EQ(WidthFor("w=" + std::to_string(*got), c.max_width), got) << "a step is its own answer";
    }
  }
}

// A weight matters only as zero or not zero, so AVIF at q=0.1 is still chosen, and wildcards name
// neither format.
TEST(FormatFor, AvifBeforeWebpBeforeTheSourceFamily) {
  using platform::imaging::Format;
  const struct {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::kUnknown},
      {"image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", Format::kAVIF},
      {"image/webp,*/*", Format::kWebP},
      {"IMAGE/WEBP", Format::kWebP},
      {"image/png, image/webp ;q=0.5", Format::kWebP},
      {"image/avif;q=0, image/webp", Format::kWebP},
      {"image/avif;q=0.000,image/webp;q=0", Format::kUnknown},
      {"image/avif;q=0.1", Format::kAVIF},
      {"image/*,*/*", Format::kUnknown},
      {"image/avifx, image/webpp", Format::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(FormatFor(c.accept), c.want);
  }
}

// The quarter is a whole-number division held to 1 or 2: 7 cores give 1, 8 give 2, and 64 would
// give 16 but stop at 2. Zero is a real input, since hardware_concurrency may return it when the
// count is unknown.
TEST(ImagingOptions, LeavesMostCoresToTheAnswers) {
  const struct {
    unsigned cores;
    int conversions;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 1}, {8, 2}, {15, 2}, {64, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    const auto o = ImagingOptions(c.cores);
    EXPECT_EQ(o.parallel_conversions, c.conversions);
    EXPECT_EQ(o.threads_per_image, 2);
  }
}

TEST(Routes, PlaceholdersAnswerWithoutTheContentServer) {
  std::vector<std::string> lines;
  platform::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // Nothing listens there; placeholders never ask.
  const http::Handler h =
      Routes(platform::webdav::Client::New("https://127.0.0.1:1/dav", "test", "pw-1b2c"), PhotoOptions{});
  // "/a/b" has the placeholder route's shape, so its handler refuses it with 400; "/1/2/3" matches
  // no route and gets the router's 404.
  const struct {
    const char* path;
    int status;
  } cases[] = {{"/1000/500", 200}, {"/1/4000", 200}, {"/0/5", 400}, {"/4001/1", 400}, {"/a/b", 400},
               {"/5/-5", 400}, {"/1/2/3", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Recorder w = Serve(h, c.path);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 200) {
      EXPECT_EQ(w.header.Get("Content-Type"), "image/svg+xml");
      EXPECT_EQ(w.header.Get("Cache-Control"), "public, max-age=86400");
      EXPECT_EQ(w.header.Get("ETag"), ETagOf(w.body));
      EXPECT_TRUE(ParseSvg(w.body).ok);
      const Recorder again = Serve(h, c.path, {{"If-None-Match", std::string(w.header.Get("ETag"))}});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
    }
  }
  // A path of the right shape whose server cannot be reached: 502, and nothing of the
  // transport's text or the password in the answer.
  const Recorder w = Serve(h, "/" + images::UIDFromPath("/reisen/cover.png").first);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "content server failed\n");
  // The sink refers to the local `lines`, so it is removed before the ASSERT below, which can
  // leave the test early.
  platform::log::SetSink(nullptr);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("INFO request method=GET path=/"), std::string::npos) << lines.back();
  for (const auto& l : lines) EXPECT_EQ(l.find("pw-1b2c"), std::string::npos) << l;
}

}  // namespace
}  // namespace imageservice
