// The image service: the real quillmere-images binary beside the real site, against a real
// Apache WebDAV server over TLS.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "internal/components/images/uid.hpp"
#include "tests/support/client.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::WaitServing;

const std::string kSite = std::string(SITE_BINARY_DIR) + "/quillmere-ch";
const std::string kImages = std::string(SITE_BINARY_DIR) + "/quillmere-images";
const std::string kPassword = "img-pw-5d1e07";

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(SITE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string UID(std::string_view path) {
  auto [uid, err] = images::UIDFromPath(path);
  EXPECT_FALSE(err) << err.Text();
  return uid;
}

std::map<std::string, std::string> Env(const webdavtest::Apache& dav) {
  return {{"CONTENT_ORIGIN", dav.Origin()}, {"CONTENT_CA_FILE", dav.CAFile()}, {"TEST_PW", kPassword}};
}

// The image addresses of the home page's tiles, in document order.
std::vector<std::string> TileSources(const std::string& html) {
  std::vector<std::string> out;
  const std::regex img(R"re(<img src="([^"]*)" fetchpriority="high")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), img); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class ImageService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webdavtest::Apache::Installed()) return;
    dav_ = new webdavtest::Apache(webdavtest::ApacheOptions{"basic", kPassword, 0});
    if (!dav_->Started()) return;
    dav_->WriteFile("reisen/index.md", "# Reisen\n");
    dav_->WriteFile("reisen/cover.png", ReadSourceFile("demo/content/reisen/cover.png"));
    dav_->WriteFile("garten/index.md", "# Im Garten\n");
    dav_->WriteFile("garten/cover.jpg", ReadSourceFile("demo/content/garten/cover.png"));
    dav_->WriteFile("geheim/notes.txt", "private notes, not an image");

    images_port_ = testsupport::FreePort();
    auto env = Env(*dav_);
    env["IMAGES_PORT"] = std::to_string(images_port_);
    images_ = new Process(kImages, env);
    images_serving_ = WaitServing(*images_, images_port_, "/1/1");

    site_port_ = testsupport::FreePort();
    env = Env(*dav_);
    env["PORT"] = std::to_string(site_port_);
    env["IMAGE_SERVICE_BASE_URL"] = "http://127.0.0.1:" + std::to_string(images_port_);
    site_ = new Process(kSite, env);
    site_serving_ = WaitServing(*site_, site_port_);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete images_;
    delete dav_;
    site_ = images_ = nullptr;
    dav_ = nullptr;
  }
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    ASSERT_TRUE(images_serving_) << images_->Stderr();
    ASSERT_TRUE(site_serving_) << site_->Stderr();
  }

  static testsupport::Response Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Request(images_port_, "GET", target, headers);
  }

  static webdavtest::Apache* dav_;
  static Process* site_;
  static Process* images_;
  static int site_port_, images_port_;
  static bool site_serving_, images_serving_;
};

webdavtest::Apache* ImageService::dav_ = nullptr;
Process* ImageService::site_ = nullptr;
Process* ImageService::images_ = nullptr;
int ImageService::site_port_ = 0;
int ImageService::images_port_ = 0;
bool ImageService::site_serving_ = false;
bool ImageService::images_serving_ = false;

TEST_F(ImageService, EveryTileOfTheHomePageShowsItsFoldersCoverImage) {
  const auto home = Request(site_port_, "GET", "/de/");
  ASSERT_EQ(home.status, 200) << home.error << "\n" << site_->Stderr();
  const auto sources = TileSources(home.body);
  ASSERT_EQ(sources.size(), 2u) << home.body;
  const std::string base = "http://127.0.0.1:" + std::to_string(images_port_) + "/";
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {UID("/reisen/cover.png"), {ReadSourceFile("demo/content/reisen/cover.png"), "image/png"}},
      {UID("/garten/cover.jpg"), {ReadSourceFile("demo/content/garten/cover.png"), "image/jpeg"}},
  };
  for (const auto& src : sources) {
    SCOPED_TRACE(src);
    ASSERT_EQ(src.rfind(base, 0), 0u);
    const std::string uid = src.substr(base.size());
    ASSERT_EQ(want.count(uid), 1u) << "not the identifier of a cover image";
    const auto res = Get("/" + uid);
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.Header("Content-Type"), want.at(uid).second);
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(res.body.size(), want.at(uid).first.size());
    EXPECT_TRUE(res.body == want.at(uid).first) << "not the cover file's bytes";
    const std::string etag = res.Header("ETag");
    ASSERT_EQ(etag.size(), 34u) << etag;

    // Revalidation: the same tag, alone or in a list, gets 304 without the bytes.
    for (const std::string& field : {etag, "\"other\", " + etag, "W/" + etag}) {
      SCOPED_TRACE(field);
      const auto again = Get("/" + uid, {"If-None-Match: " + field});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.Header("ETag"), etag);
      EXPECT_EQ(again.Header("Cache-Control"), "public, max-age=3600");
    }
    EXPECT_EQ(Get("/" + uid, {"If-None-Match: \"stale\""}).status, 200);
  }
  // The content page's cover comes from the same service.
  const auto page = Request(site_port_, "GET", "/de/reisen");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<img src=\"" + base + "1000/500\""), std::string::npos);
}

TEST_F(ImageService, IdentifiersAnswerOnlyForImagesInsideTheContentFolder) {
  std::string garbage_stream = "ZZZZ";
  const struct {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"a file that is no image", "/" + UID("/geheim/notes.txt"), 404},
      {"a content file", "/" + UID("/reisen/index.md"), 404},
      {"a missing file", "/" + UID("/reisen/nope.png"), 404},
      {"a missing folder", "/" + UID("/nirgends/cover.png"), 404},
      {"a folder", "/" + UID("/reisen"), 404},
      {"a parent segment", "/" + UID("/../x"), 400},
      {"parents inside the path", "/" + UID("/reisen/../../../etc/passwd"), 400},
      {"an empty segment", "/" + UID("/a//b"), 400},
      {"a relative path", "/" + UID("reisen/cover.png"), 400},
      {"a backslash", "/" + UID("/reisen\\..\\x"), 400},
      {"a 1 MiB inflate bomb", "/" + UID(std::string(1 << 20, '/')), 400},
      {"garbage", "/" + garbage_stream, 400},
      {"not base64url", "/%21%21%21", 400},
      {"an identifier too long", "/" + std::string(images::kMaxUIDLength + 8, 'A'), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body.find("private notes"), std::string::npos);
    EXPECT_EQ(res.body.find("Not Found"), std::string::npos) << "the content server's text";
    EXPECT_EQ(res.body.find(kPassword), std::string::npos);
  }
}

TEST_F(ImageService, PlaceholdersOfEveryAllowedSize) {
  const struct {
    const char* target;
    int status;
  } cases[] = {{"/1000/500", 200}, {"/1/1", 200}, {"/4000/4000", 200}, {"/0/5", 400},
               {"/4001/1", 400},   {"/a/b", 400}, {"/5/-1", 400},      {"/1.5/2", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) continue;
    EXPECT_EQ(res.Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=86400");
    EXPECT_TRUE(res.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << res.body;
    const auto again = Get(c.target, {"If-None-Match: " + res.Header("ETag")});
    EXPECT_EQ(again.status, 304);
  }
  EXPECT_NE(Get("/1000/500").body, Get("/500/1000").body);
}

TEST_F(ImageService, LogsStartAndEveryRequest) {
  Get("/2/3");
  const std::string log = images_->Stderr();
  const auto started = LinesWith(log, "INFO Server started");
  ASSERT_EQ(started.size(), 1u) << log;
  EXPECT_NE(started[0].find("addr=:" + std::to_string(images_port_)), std::string::npos) << started[0];
  for (int i = 0; i < 100 && LinesWith(images_->Stderr(), "path=/2/3").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto lines = LinesWith(images_->Stderr(), "INFO request method=GET path=/2/3 duration=");
  EXPECT_EQ(lines.size(), 1u) << images_->Stderr();
}

// Stops the content server and starts it again: a content server and an image service of its
// own, so that the suite's stay up whatever order the tests run in.
TEST(ImageServiceContentServer, DownGives502ThenRecovers) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  dav.WriteFile("reisen/cover.png", ReadSourceFile("demo/content/reisen/cover.png"));
  const int port = testsupport::FreePort();
  auto env = Env(dav);
  env["IMAGES_PORT"] = std::to_string(port);
  Process images(kImages, env);
  ASSERT_TRUE(WaitServing(images, port, "/1/1")) << images.Stderr();
  const std::string target = "/" + UID("/reisen/cover.png");
  EXPECT_EQ(Request(port, "GET", target).status, 200);

  ASSERT_TRUE(dav.Stop());
  const auto down = Request(port, "GET", target);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "content server failed\n");
  EXPECT_EQ(Request(port, "GET", "/1000/500").status, 200) << "placeholders need no content server";
  ASSERT_TRUE(dav.Start()) << dav.Failure();
  EXPECT_EQ(Request(port, "GET", target).status, 200);
  EXPECT_FALSE(LinesWith(images.Stderr(), "ERROR could not read image").empty());
}

TEST(SiteImageBaseURL, AnInvalidValueIsRefusedAtStartAndTheBuiltInOneKept) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  dav.WriteFile("reisen/index.md", "# Reisen\n");
  dav.WriteFile("reisen/cover.png", "png");
  for (const char* value : {"http://127.0.0.1:8081/", "https://images.example/img", "ftp://x"}) {
    SCOPED_TRACE(value);
    const int port = testsupport::FreePort();
    auto env = Env(dav);
    env["PORT"] = std::to_string(port);
    env["IMAGE_SERVICE_BASE_URL"] = value;
    Process site(kSite, env);
    ASSERT_TRUE(WaitServing(site, port)) << site.Stderr();
    const auto refused = LinesWith(site.Stderr(), "ERROR invalid image service base url");
    ASSERT_EQ(refused.size(), 1u) << site.Stderr();
    EXPECT_NE(refused[0].find(std::string("value=") + value), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find(" err="), std::string::npos) << refused[0];
    const auto home = Request(port, "GET", "/de/");
    const auto sources = TileSources(home.body);
    ASSERT_EQ(sources.size(), 1u) << home.body;
    EXPECT_EQ(sources[0], std::string(BUILT_IN_IMAGE_SERVICE_BASE_URL) + "/" + UID("/reisen/cover.png"));
  }
}

}  // namespace
