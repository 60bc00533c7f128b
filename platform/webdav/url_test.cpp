#include "platform/webdav/url.hpp"

#include <gtest/gtest.h>

#include "platform/text/text.hpp"

namespace platform::webdav::url {
namespace {

TEST(Join, EncodesEverySegmentOfTheWholeAddress) {
  const struct {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h:8443/remote.php/dav/files/test/website", "/", "https://h:8443/remote.php/dav/files/test/website/"},
      {"https://h:8443/remote.php/dav/files/test/website/", "/", "https://h:8443/remote.php/dav/files/test/website/"},
      {"https://h/dav", "/travel/", "https://h/dav/travel/"},
      {"https://h/dav", "/travel/index.en.md", "https://h/dav/travel/index.en.md"},
      {"https://h/dav", "/a b/c d.md", "https://h/dav/a%20b/c%20d.md"},
      {"https://h/dav", "/caf\xC3\xA9/", "https://h/dav/caf%C3%A9/"},
      {"https://h/dav", "/100%/x?y#z", "https://h/dav/100%25/x%3Fy%23z"},
      {"https://h/dav", "/a;b,c/", "https://h/dav/a%3Bb%2Cc/"},
      {"https://h/dav", "/keep-._~!$&'()*+=:@/", "https://h/dav/keep-._~!$&'()*+=:@/"},
      {"https://h/my folder", "/x", "https://h/my%20folder/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    const std::string got = Join(c.base, c.path);
    EXPECT_EQ(got, c.want);
    // Decoding gives back the raw address, so nothing was lost or encoded twice.
    std::string base = c.base;
    if (base.back() == '/') base.pop_back();
    EXPECT_EQ(text::PercentDecode(got), base + c.path);
  }
}

TEST(FolderPath, GetsLeadingAndTrailingSlash) {
  const struct {
    const char* in;
    const char* folder;
    const char* file;
  } cases[] = {
      {"", "/", "/"},
      {"/", "/", "/"},
      {"travel", "/travel/", "/travel"},
      {"/travel", "/travel/", "/travel"},
      {"/travel/", "/travel/", "/travel/"},
      {"_drafts", "/_drafts/", "/_drafts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FolderPath(c.in), c.folder);
    EXPECT_EQ(FolderPath(FolderPath(c.in)), c.folder);
    EXPECT_EQ(FilePath(c.in), c.file);
  }
}

}  // namespace
}  // namespace platform::webdav::url
