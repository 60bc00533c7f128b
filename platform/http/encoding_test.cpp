#include "platform/http/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(ChooseEncoding, WeightsCaseAndWildcard) {
  // nullptr in lines: no Accept-Encoding line at all.
  const struct {
    std::vector<const char*> lines;
    const char* want_br_gzip;  // offered: br, then gzip
    const char* want_gzip;     // offered: gzip alone
  } cases[] = {
      {{}, "identity", "identity"},
      {{""}, "identity", "identity"},
      {{"gzip"}, "gzip", "gzip"},
      {{"gzip, deflate, br"}, "br", "gzip"},  // equal weights: the server's order
      {{"gzip, deflate, br, zstd"}, "br", "gzip"},
      {{"br;q=0.5, gzip"}, "gzip", "gzip"},
      {{"br;q=0.5, gzip;q=0.4"}, "br", "gzip"},
      {{"gzip;q=0.001"}, "gzip", "gzip"},  // unnamed identity is only the last resort
      {{"gzip;q=0"}, "identity", "identity"},
      {{"GZIP"}, "gzip", "gzip"},
      {{"Br, GZip;Q=0.9"}, "br", "gzip"},
      {{"x-gzip"}, "gzip", "gzip"},
      {{"compress, deflate, zstd"}, "identity", "identity"},  // unknown or not offered
      {{"*"}, "br", "gzip"},
      {{"*;q=0"}, "identity", "identity"},
      {{"*;q=0, gzip"}, "gzip", "gzip"},
      {{"br;q=0.8, *;q=0.9"}, "gzip", "gzip"},
      {{"br;q=0, *"}, "gzip", "gzip"},
      {{"identity;q=0"}, "identity", "identity"},  // nothing else acceptable: the bytes as they are
      {{"identity;q=0, gzip"}, "gzip", "gzip"},
      {{"identity, gzip;q=0.5"}, "identity", "identity"},
      {{"identity;q=0.5, br"}, "br", "identity"},
      {{"*;q=0.5, br;q=0.5"}, "br", "gzip"},  // identity by "*" ties: an offer wins the tie
      {{"gzip;q=1.0, br;q=0.999"}, "gzip", "gzip"},
      {{"br;q=1.5, gzip;q=0.1"}, "gzip", "gzip"},    // malformed weight: the element is dropped
      {{"br;q=abc, gzip;q=0.1"}, "gzip", "gzip"},
      {{"br;q=0.1234, gzip;q=0.1"}, "gzip", "gzip"},
      {{"br;q=1.001"}, "identity", "identity"},
      {{"br ; q=0.2 ,gzip ; q=0.1"}, "br", "gzip"},  // blanks around the parts
      {{"br;level=3;q=0.3, gzip;q=0.2"}, "br", "gzip"},  // other parameters are ignored
      {{",, ,gzip,"}, "gzip", "gzip"},
      {{"br", "gzip;q=0.9"}, "br", "gzip"},  // several lines make one list
      {{"br;q=0.1", "br;q=0.9, gzip;q=0.5"}, "gzip", "gzip"},  // the first element naming br decides
  };
  for (const auto& c : cases) {
    std::string trace;
    Headers h;
    for (const char* line : c.lines) {
      h.Add("Accept-Encoding", line);
      trace += std::string("[") + line + "]";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(ChooseEncoding(h, {"br", "gzip"}), c.want_br_gzip);
    EXPECT_EQ(ChooseEncoding(h, {"gzip"}), c.want_gzip);
    EXPECT_EQ(ChooseEncoding(h, {}), "identity");
  }
}

}  // namespace
}  // namespace platform::http
