#include "platform/compress/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recorder.hpp"

namespace platform::compress {
namespace {

using testsupport::Recorder;

std::string Text(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "<p class=\"prose\">Hallo Welt " + std::to_string(s.size()) + "</p>";
  s.resize(n);
  return s;
}

TEST(ResponseWriter, EncodesFromTheSizeOnAndKeepsShortAnswersAsTheyAre) {
  const struct {
    const char* coding;
    std::vector<std::size_t> pieces;  // sizes written in turn
    bool flush_first;                 // Flush before Close
    bool encoded;
  } cases[] = {
      {"gzip", {4096, 4096, 300}, true, true},
      {"br", {4096, 4096, 300}, true, true},
      {"gzip", {1024}, false, true},  // exactly the threshold
      {"gzip", {1023}, true, false},
      {"br", {100, 200, 300}, false, false},
      {"gzip", {600, 600}, false, true},  // pieces held back until together they reach it
      {"gzip", {}, true, false},
      {"identity", {4096, 4096}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.coding << " pieces " << c.pieces.size() << " flush " << c.flush_first);
    Recorder rec;
    rec.Header().Set("Content-Length", "999");  // a length set for the plain bytes
    ResponseWriter w(rec, c.coding, 6, 1024, "text/html; charset=utf-8");
    std::string want;
    for (std::size_t n : c.pieces) {
      const std::string piece = Text(n);
      want += piece;
      ASSERT_FALSE(w.Write(piece));
    }
    if (c.flush_first) {
      ASSERT_FALSE(w.Flush());
    }
    ASSERT_FALSE(w.Close());
    if (c.encoded) {
      EXPECT_EQ(rec.sent.Get("Content-Encoding"), c.coding);
      EXPECT_FALSE(rec.sent.Has("Content-Length"));
      EXPECT_EQ(rec.sent.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.Coding(), c.coding);
      auto [dec, err] = Decode(c.coding, rec.body);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(dec, want);
      EXPECT_LT(rec.body.size(), want.size());
    } else {
      EXPECT_FALSE(rec.header.Has("Content-Encoding"));
      EXPECT_EQ(rec.header.Get("Content-Length"), "999");
      EXPECT_FALSE(rec.header.Has("Content-Type")) << "the server's detection stays in charge";
      EXPECT_EQ(w.Coding(), "identity");
      EXPECT_EQ(rec.body, want);
    }
    EXPECT_EQ(rec.flushes, c.flush_first ? 1 : 0);
  }
}

TEST(ResponseWriter, StatusWaitsForTheDecisionAndBodilessAnswersAreNotEncoded) {
  {
    Recorder rec;
    ResponseWriter w(rec, "gzip", 6, 1024, "text/html");
    rec.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(201);
    EXPECT_EQ(rec.status, 0) << "the head waits until the coding is known";
    ASSERT_FALSE(w.Write(Text(5000)));
    EXPECT_EQ(rec.status, 201);
    EXPECT_EQ(rec.sent.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(rec.sent.Get("Content-Type"), "text/html; charset=utf-8") << "a type set by the handler stays";
    ASSERT_FALSE(w.Close());
    EXPECT_EQ(Decode("gzip", rec.body).first, Text(5000));
  }
  {
    Recorder rec;
    ResponseWriter w(rec, "br", 6, 0, "text/html");
    w.WriteHeader(304);
    ASSERT_FALSE(w.Close());
    EXPECT_EQ(rec.status, 304);
    EXPECT_FALSE(rec.sent.Has("Content-Encoding"));
    EXPECT_EQ(rec.body, "");
  }
}

// The writer behind fails: the failure sticks, and neither a flush nor the stream's end is
// passed on after it.
TEST(ResponseWriter, AFailureOfTheWriterBehindSticks) {
  Recorder rec;
  rec.fail_from = 0;
  ResponseWriter w(rec, "gzip", 1, 0, "text/html");
  const Error first = w.Write(Text(100000));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, rec.fail);
  EXPECT_EQ(w.Write("more"), first);
  EXPECT_EQ(w.Flush(), first);
  EXPECT_EQ(w.Close(), first);
  EXPECT_EQ(rec.flushes, 0);
  EXPECT_EQ(rec.body, "");
}

}  // namespace
}  // namespace platform::compress
