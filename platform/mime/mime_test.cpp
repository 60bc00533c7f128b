#include "platform/mime/mime.hpp"

#include <gtest/gtest.h>

namespace platform::mime {
namespace {

TEST(TypeByExtension, LastExtensionWithoutRegardToCase) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"cover.png", "image/png"},   {"a.b.JPG", "image/jpeg"},   {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},       {"x.webp", "image/webp"},    {"x.avif", "image/avif"},
      {"x.svg", "image/svg+xml"},   {"site.css", "text/css; charset=utf-8"},
      {"index.md", ""},             {"png", ""},                 {"x.png.txt", "text/plain; charset=utf-8"},
      {"x.pngx", ""},               {"", ""},                    {".png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.want);
  }
}

}  // namespace
}  // namespace platform::mime
