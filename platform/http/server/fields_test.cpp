#include "platform/http/server/fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// Control bytes become spaces wherever they fall, in and around the sixteen-byte steps of the
// scan; tab and bytes of 0x80 and above stay.
TEST(AppendField, ControlBytesBecomeSpacesAnywhere) {
  const std::string plain = "public, max-age=86400; \t tab and \xc3\xa4 stay, as does the rest";
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                               std::size_t{31}, std::size_t{32}, std::size_t{40}, plain.size() - 1}) {
    for (const char c : {'\r', '\n', '\0', '\x1f', '\x7f'}) {
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(static_cast<int>(c)));
      std::string value = plain;
      value[at] = c;
      std::string want = plain;
      want[at] = ' ';
      std::string out = "X: 1\r\n";
      AppendField(out, "Cache-Control", value);
      EXPECT_EQ(out, "X: 1\r\nCache-Control: " + want + "\r\n");
    }
  }
  // Values shorter than a step, and the tail of one that is not a whole number of steps.
  for (const std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{15}, std::size_t{29}}) {
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(std::to_string(size) + " " + std::to_string(at));
      std::string value(size, 'v');
      value[at] = '\n';
      std::string want(size, 'v');
      want[at] = ' ';
      std::string out;
      AppendField(out, "Date", value);
      EXPECT_EQ(out, "Date: " + want + "\r\n");
    }
  }
  std::string out;
  AppendField(out, "Vary", "");
  EXPECT_EQ(out, "Vary: \r\n");
  out.clear();
  AppendField(out, "Long", std::string(50, 'a') + "\r\n" + std::string(50, 'b') + "\n");
  EXPECT_EQ(out, "Long: " + std::string(50, 'a') + "  " + std::string(50, 'b') + " \r\n");
}

}  // namespace
}  // namespace platform::http
