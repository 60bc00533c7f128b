#include "internal/components/images/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace images {
namespace {

TEST(ValidServiceBaseURL, AcceptsOnlyAnHttpOrHttpsOrigin) {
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
    EXPECT_EQ(!ValidServiceBaseURL(c.url), c.ok);
  }
}

class LoadServiceBaseURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    platform::log::SetSink(nullptr);
    unsetenv("IMAGE_SERVICE_BASE_URL");
  }
  std::vector<std::string> lines;
};

// One test, in order: the value is process-wide.
TEST_F(LoadServiceBaseURLTest, OverridesWithAValidOriginAndKeepsTheLastGoodValueOtherwise) {
  unsetenv("IMAGE_SERVICE_BASE_URL");
  LoadServiceBaseURL();
  EXPECT_EQ(ServiceBaseURL(), IMAGE_SERVICE_BASE_URL);

  setenv("IMAGE_SERVICE_BASE_URL", "https://images.example.org/x", 1);
  LoadServiceBaseURL();
  EXPECT_EQ(ServiceBaseURL(), IMAGE_SERVICE_BASE_URL);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR invalid image service base url value=https://images.example.org/x err="),
            std::string::npos)
      << lines[0];

  setenv("IMAGE_SERVICE_BASE_URL", "http://localhost:8081", 1);
  LoadServiceBaseURL();
  EXPECT_EQ(ServiceBaseURL(), "http://localhost:8081");
  EXPECT_EQ(lines.size(), 1u);

  setenv("IMAGE_SERVICE_BASE_URL", "", 1);
  LoadServiceBaseURL();
  EXPECT_EQ(ServiceBaseURL(), "http://localhost:8081");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace images
