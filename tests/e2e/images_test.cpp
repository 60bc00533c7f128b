// The image service: the real quillmere-images binary beside the real site, against a real
// Apache WebDAV server over TLS.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "internal/components/images/service.hpp"
#include "internal/components/images/uid.hpp"
#include "tests/e2e/fixture.hpp"
#include "tests/support/client.hpp"
#include "tests/support/imagegen.hpp"
#include "tests/support/process.hpp"
#include "tests/webdav/fixture.hpp"

namespace {

using e2etest::ReadSourceFile;
using e2etest::kImages;
using e2etest::kSite;
using testsupport::LinesWith;
using testsupport::Process;
using testsupport::Request;
using testsupport::WaitServing;

const std::string kPassword = "img-pw-5d1e07";

std::string UID(std::string_view path) {
  auto [uid, err] = images::UIDFromPath(path);
  EXPECT_FALSE(err) << err.Text();
  return uid;
}

// Without preparing ahead of visitors, so that every read and conversion is a request's own.
std::map<std::string, std::string> Env(const webdavtest::Apache& dav) {
  return {{"CONTENT_ORIGIN", dav.Origin()},
          {"CONTENT_CA_FILE", dav.CAFile()},
          {"TEST_PW", kPassword},
          {"IMAGES_PREPARE", "off"}};
}

// An image service of its own against `dav`, on a free port written to `port`, with `extra`
// over Env's settings.
std::unique_ptr<Process> StartImages(const webdavtest::Apache& dav, int& port,
                                     const std::map<std::string, std::string>& extra = {}) {
  port = testsupport::FreePort();
  auto env = Env(dav);
  env["IMAGES_PORT"] = std::to_string(port);
  for (const auto& [k, v] : extra) env[k] = v;
  return std::make_unique<Process>(kImages, env);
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
    // A client that names neither WebP nor AVIF gets the photo family: an opaque PNG as JPEG,
    // at its own size (960 is below the maximum width).
    const auto res = Get("/" + uid);
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(res.Header("Vary"), "Accept");
    const auto seen = testsupport::Decode(res.body);
    EXPECT_EQ(seen.loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(960, 540));
    EXPECT_LT(res.body.size(), want.at(uid).first.size());
    const std::string etag = res.Header("ETag");
    ASSERT_TRUE(etag.ends_with("-1920-orig\"")) << etag;

    // Revalidation: the same tag, alone, in a list or weak, gets 304 without the bytes (the
    // source's tag, and so this one, is weak while the file is new).
    const std::string strong = etag.starts_with("W/") ? etag.substr(2) : etag;
    for (const std::string& field : {etag, "\"other\", " + etag, "W/" + strong, strong}) {
      SCOPED_TRACE(field);
      const auto again = Get("/" + uid, {"If-None-Match: " + field});
      EXPECT_EQ(again.status, 304);
      EXPECT_TRUE(again.body.empty());
      EXPECT_TRUE(again.Header("ETag").ends_with(strong)) << again.Header("ETag");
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
  int port = 0;
  const auto images = StartImages(dav, port);
  ASSERT_TRUE(WaitServing(*images, port, "/1/1")) << images->Stderr();
  const std::string target = "/" + UID("/reisen/cover.png");
  EXPECT_EQ(Request(port, "GET", target).status, 200);

  ASSERT_TRUE(dav.Stop());
  const auto down = Request(port, "GET", target);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "content server failed\n");
  EXPECT_EQ(Request(port, "GET", "/1000/500").status, 200) << "placeholders need no content server";
  ASSERT_TRUE(dav.Start()) << dav.Failure();
  EXPECT_EQ(Request(port, "GET", target).status, 200);
  EXPECT_FALSE(LinesWith(images->Stderr(), "ERROR could not read image").empty());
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

TEST(ImageMaxAge, FreshConversionsCostNoRequest) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  const std::string file = "fotos/alt.jpg";
  const std::string read = "GET /remote.php/dav/files/test/website/" + file + " ";
  const auto reads = [&](int status) {
    int n = 0;
    for (const auto& line : dav.AccessLog()) n += line.rfind(read + std::to_string(status) + " ", 0) == 0 ? 1 : 0;
    return n;
  };
  dav.WriteFile(file, testsupport::MakePhotoJPEG(800, 600, 90));
  int port = 0;
  // An age no run of this test reaches, however loaded the machine: every hit is fresh.
  const auto images = StartImages(dav, port, {{"CONTENT_MAX_AGE", "86400"}});
  ASSERT_TRUE(WaitServing(*images, port, "/1/1")) << images->Stderr();
  const std::string target = "/" + UID("/" + file) + "?w=320";

  const auto first = Request(port, "GET", target, {"Accept: image/webp"});
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
  for (int i = 0; i < 5; ++i) {
    const auto hit = Request(port, "GET", target, {"Accept: image/webp"});
    EXPECT_EQ(hit.status, 200);
    EXPECT_TRUE(hit.body == first.body);
  }
  // A request of its own that the log must show, so that nothing of the above is still unwritten.
  dav.WriteFile("fotos/marke.jpg", testsupport::MakePhotoJPEG(100, 100, 90));
  ASSERT_EQ(Request(port, "GET", "/" + UID("/fotos/marke.jpg"), {"Accept: image/webp"}).status, 200);
  const auto marked = [&] {
    for (const auto& line : dav.AccessLog()) {
      if (line.find("/fotos/marke.jpg 200 ") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 250 && !marked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(marked());
  EXPECT_EQ(reads(200), 1);
  EXPECT_EQ(reads(304), 0) << "a fresh conversion is answered without asking the content server";
  // A stale entry's answer and its one background read: the unit test, on a clock of its own.
}

// The service's own listing rounds prepare what the site's srcset asks for.
class Preparing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    dav_ = std::make_unique<webdavtest::Apache>(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
  }
  void Start() {
    // A round a second.
    images_ = StartImages(*dav_, port_, {{"CONTENT_MAX_AGE", "1"}, {"IMAGES_PREPARE", "on"}});
    ASSERT_TRUE(WaitServing(*images_, port_, "/1/1")) << images_->Stderr();
  }
  // The "images prepared" lines so far.
  std::vector<std::string> Rounds() const { return LinesWith(images_->Stderr(), "INFO images prepared "); }
  // Waits for a round that begins after this call and has ended.
  bool NextRound() const {
    const std::size_t seen = Rounds().size();
    for (int i = 0; i < 3000 && Rounds().size() < seen + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Rounds().size() >= seen + 2;
  }
  // The conversions of `file` made for visitors, not ahead of them.
  int VisitorConversions(const std::string& file) const {
    int n = 0;
    for (const auto& l : LinesWith(images_->Stderr(), "DEBUG image cached path=" + file + " ")) {
      n += l.find(" prepared=false") != std::string::npos;
    }
    return n;
  }
  testsupport::Response Get(const std::string& file, const std::string& query) const {
    return Request(port_, "GET", "/" + UID(file) + query, {kChrome});
  }

  static constexpr const char* kChrome = "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
  std::unique_ptr<webdavtest::Apache> dav_;
  std::unique_ptr<Process> images_;
  int port_ = 0;
};

TEST_F(Preparing, NewAndChangedPicturesAreHitsOnTheirFirstRequest) {
  dav_->WriteFile("reisen/index.md", "# Reisen\n");
  dav_->WriteFile("reisen/cover.jpg", testsupport::MakePhotoJPEG(1600, 1200, 90));
  dav_->WriteFile("reisen/bilder/hafen.jpg", testsupport::MakePhotoJPEG(1200, 800, 90));
  dav_->WriteFile("_entwurf/cover.jpg", testsupport::MakePhotoJPEG(800, 600, 90));
  Start();
  ASSERT_TRUE(NextRound()) << images_->Stderr();
  EXPECT_TRUE(LinesWith(images_->Stderr(), "DEBUG image cached path=/_entwurf/").empty()) << "a draft folder";

  // A cover added, and one changed: each is made again within one round.
  dav_->WriteFile("garten/index.md", "# Garten\n");
  dav_->WriteFile("garten/cover.jpg", testsupport::MakePhotoJPEG(1000, 1000, 90));
  dav_->WriteFile("reisen/cover.jpg", testsupport::MakePhotoJPEG(1600, 800, 90));
  ASSERT_TRUE(NextRound()) << images_->Stderr();
  const struct {
    const char* file;
    const char* query;
    int width, height;
  } cases[] = {
      {"/reisen/cover.jpg", "?w=960", 960, 480},   {"/reisen/cover.jpg", "?w=320", 320, 160},
      {"/reisen/bilder/hafen.jpg", "?w=640", 640, 427}, {"/garten/cover.jpg", "?w=1280", 1000, 1000},
      {"/garten/cover.jpg", "?w=640", 640, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + c.query);
    const auto res = Get(c.file, c.query);
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.Header("Content-Type"), "image/avif");
    const auto seen = testsupport::Decode(res.body);
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(VisitorConversions(c.file), 0) << "converted for the visitor\n" << images_->Stderr();
  }
  // Wider than the prepared widths: the visitor's own conversion.
  EXPECT_EQ(Get("/garten/cover.jpg", "?w=1920").status, 200);
  EXPECT_EQ(VisitorConversions("/garten/cover.jpg"), 1);
}

TEST_F(Preparing, AVisitorsConversionGoesBeforeTheRound) {
  for (int i = 0; i < 6; ++i) {
    const std::string folder = "seite" + std::to_string(i);
    dav_->WriteFile(folder + "/index.md", "# Seite\n");
    dav_->WriteFile(folder + "/cover.jpg", testsupport::MakePhotoJPEG(2000 + 10 * i, 1500, 90));
  }
  Start();
  // Once the first round has made its first variant, a visitor asks for one it will not make.
  ASSERT_TRUE(images_->WaitForStderr(" prepared=true")) << images_->Stderr();
  const auto res = Get("/seite5/cover.jpg", "?w=1920");
  ASSERT_EQ(res.status, 200);
  const std::string log = images_->Stderr();
  const size_t visitor = log.find("DEBUG image cached path=/seite5/cover.jpg variant=1920-avif");
  const size_t round = log.find("INFO images prepared ");
  ASSERT_NE(visitor, std::string::npos) << log;
  EXPECT_LT(visitor, round) << "the visitor waited for the whole round\n" << log;
}

TEST(ImagesPrepare, OffOrWithoutACacheListsNothing) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  const std::map<std::string, std::string> cases[] = {
      {{"IMAGES_PREPARE", "off"}},
      {{"IMAGES_PREPARE", "on"}, {"IMAGES_CACHE_MB", "0"}},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra.rbegin()->first + "=" + extra.rbegin()->second);
    webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
    ASSERT_TRUE(dav.Started()) << dav.Failure();
    dav.WriteFile("reisen/cover.jpg", testsupport::MakePhotoJPEG(400, 300, 90));
    int port = 0;
    const auto images = StartImages(dav, port, extra);
    ASSERT_TRUE(WaitServing(*images, port, "/1/1")) << images->Stderr();
    ASSERT_EQ(Request(port, "GET", "/" + UID("/reisen/cover.jpg"), {"Accept: image/webp"}).status, 200);
    ASSERT_TRUE(dav.WaitForLog(1));
    for (const auto& line : dav.AccessLog()) EXPECT_EQ(line.rfind("PROPFIND", 0), std::string::npos) << line;
    EXPECT_TRUE(LinesWith(images->Stderr(), "images prepared").empty());
  }
}

// Apache's tag of a file written within the last second is weak, and strong after it.
std::string Strong(const std::string& tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Photos at web size, from a service of its own with a small cache (1 MiB).
class WebSize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!webdavtest::Apache::Installed()) return;
    dav_ = new webdavtest::Apache(webdavtest::ApacheOptions{"basic", kPassword, 0});
    if (!dav_->Started()) return;
    photo_ = new std::string(testsupport::MakePhotoJPEG(2400, 1800, 92));
    dav_->WriteFile("fotos/gross.jpg", *photo_);
    // Read by one test alone, which counts every read of it.
    dav_->WriteFile("fotos/karte.jpg", *photo_);
    dav_->WriteFile("fotos/klar.png", testsupport::MakePNG(1000, 750, true));
    dav_->WriteFile("fotos/bild.svg", kSVG);
    dav_->WriteFile("fotos/anim.gif", testsupport::MakeAnimatedGIF(60, 40, 3));
    dav_->WriteFile("fotos/hochkant.jpg", testsupport::MakeHalvesJPEG(400, 200, 6));
    dav_->WriteFile("kaputt/text.jpg", "private notes, not an image\n");
    dav_->WriteFile("kaputt/halb.jpg", photo_->substr(0, photo_->size() / 2));
    dav_->WriteFile("kaputt/kopf.jpg", photo_->substr(0, 200));
    const std::string png = testsupport::MakePhotoPNG(400, 300);
    dav_->WriteFile("kaputt/halb.png", png.substr(0, png.size() / 2));
    dav_->WriteFile("kaputt/bombe.png", testsupport::MakePNGBomb(30000, 30000));

    port_ = testsupport::FreePort();
    auto env = Env(*dav_);
    env["IMAGES_PORT"] = std::to_string(port_);
    env["IMAGES_CACHE_MB"] = "1";
    images_ = new Process(kImages, env);
    serving_ = WaitServing(*images_, port_, "/1/1");
  }
  static void TearDownTestSuite() {
    delete images_;
    delete dav_;
    delete photo_;
    images_ = nullptr;
    dav_ = nullptr;
    photo_ = nullptr;
  }
  void SetUp() override {
    if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(dav_->Started()) << dav_->Failure();
    ASSERT_TRUE(serving_) << images_->Stderr();
  }

  static testsupport::Response Get(const std::string& file, const std::string& query = "",
                                   const std::vector<std::string>& headers = {}) {
    return Request(port_, "GET", "/" + UID(file) + query, headers);
  }
  // How many reads of `file` the content server answered with `status`.
  static int Reads(const std::string& file, int status) {
    const std::string want = "GET /remote.php/dav/files/test/website" + file + " " + std::to_string(status) + " ";
    int n = 0;
    for (const auto& line : dav_->AccessLog()) n += line.rfind(want, 0) == 0 ? 1 : 0;
    return n;
  }
  // Reads(file, status) once it reaches `n` (Apache logs a request just after answering it),
  // or after twenty seconds, as long as the fixture waits for a line on a loaded machine. A count
  // taken without waiting for its target may miss a line still to be written.
  static int WaitReads(const std::string& file, int status, int n) {
    for (int i = 0; i < 1000 && Reads(file, status) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Reads(file, status);
  }
  static std::int64_t PeakRSSKiB() { return testsupport::StatusField(images_->Pid(), "VmHWM"); }

  static constexpr const char* kSVG =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><script>alert(1)</script></svg>";
  static webdavtest::Apache* dav_;
  static Process* images_;
  static std::string* photo_;
  static int port_;
  static bool serving_;
};

webdavtest::Apache* WebSize::dav_ = nullptr;
Process* WebSize::images_ = nullptr;
std::string* WebSize::photo_ = nullptr;
int WebSize::port_ = 0;
bool WebSize::serving_ = false;

constexpr const char* kChrome = "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr const char* kWebPOnly = "Accept: image/webp,*/*";

TEST_F(WebSize, WidthAndFormatFollowTheRequest) {
  const struct {
    const char* file;
    const char* query;
    const char* accept;
    const char* type;
    const char* loader;
    int width, height;
  } cases[] = {
      {"/fotos/gross.jpg", "", kChrome, "image/avif", "VipsForeignLoadHeifBuffer", 1920, 1440},
      {"/fotos/gross.jpg", "", kWebPOnly, "image/webp", "VipsForeignLoadWebpBuffer", 1920, 1440},
      {"/fotos/gross.jpg", "", "Accept: */*", "image/jpeg", "VipsForeignLoadJpegBuffer", 1920, 1440},
      {"/fotos/gross.jpg", "?w=640", kWebPOnly, "image/webp", "VipsForeignLoadWebpBuffer", 640, 480},
      {"/fotos/gross.jpg", "?w=700", "Accept: image/jpeg", "image/jpeg", "VipsForeignLoadJpegBuffer", 960, 720},
      {"/fotos/klar.png", "", "Accept: image/png,*/*", "image/png", "VipsForeignLoadPngBuffer", 1000, 750},
      // Stored 400 x 200 with the tag "turn a quarter clockwise".
      {"/fotos/hochkant.jpg", "", kWebPOnly, "image/webp", "VipsForeignLoadWebpBuffer", 200, 400},
      // Cut off in the middle, shown at its whole size as a browser shows it.
      {"/kaputt/halb.jpg", "?w=640", kWebPOnly, "image/webp", "VipsForeignLoadWebpBuffer", 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + c.query + " " + c.accept);
    const auto res = Get(c.file, c.query, {c.accept});
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Vary"), "Accept");
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
    const auto seen = testsupport::Decode(res.body);
    EXPECT_EQ(seen.loader, c.loader);
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(res.body.find(testsupport::kMetadataMarker), std::string::npos) << "camera metadata sent on";
  }
  // The large photo at web size costs a fraction of its bytes.
  EXPECT_LT(Get("/fotos/gross.jpg", "", {kWebPOnly}).body.size(), photo_->size() / 5);
  // Upright: the stored left half (red) is now on top.
  const auto upright = testsupport::Decode(Get("/fotos/hochkant.jpg", "", {kWebPOnly}).body);
  EXPECT_GT(upright.Pixel(100, 50).at(0), 200);
  EXPECT_GT(upright.Pixel(100, 350).at(2), 200);
  EXPECT_EQ(testsupport::Decode(Get("/fotos/klar.png").body).bands, 4) << "transparency kept";

  for (const char* query : {"?w=15", "?w=1921", "?w=abc", "?w=-1"}) {
    SCOPED_TRACE(query);
    const auto res = Get("/fotos/gross.jpg", query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "w must be a whole number from 16 to 1920\n");
  }
}

TEST_F(WebSize, VectorAndAnimatedImagesPassUnchanged) {
  const auto svg = Get("/fotos/bild.svg", "?w=320", {kChrome});
  ASSERT_EQ(svg.status, 200);
  EXPECT_EQ(svg.body, kSVG);
  EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(svg.Header("X-Content-Type-Options"), "nosniff");

  const std::string gif = testsupport::MakeAnimatedGIF(60, 40, 3);
  const auto anim = Get("/fotos/anim.gif", "?w=320", {kChrome});
  ASSERT_EQ(anim.status, 200);
  EXPECT_EQ(anim.Header("Content-Type"), "image/gif");
  EXPECT_TRUE(anim.body == gif) << "the animation's own bytes";
  EXPECT_EQ(testsupport::Decode(anim.body).pages, 3);
}

TEST_F(WebSize, EveryUseIsRevalidatedAndAChangeShowsAtOnce) {
  const std::string file = "/fotos/wechsel.jpg";
  dav_->WriteFile(file.substr(1), testsupport::MakePhotoJPEG(1200, 900, 90));
  const auto first = Get(file, "", {kWebPOnly});
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  ASSERT_TRUE(etag.ends_with("-1920-webp\"")) << etag;
  EXPECT_EQ(WaitReads(file, 200, 1), 1);

  // From the cache: the content server answers 304 to the conditional read, no body.
  const auto hit = Get(file, "", {kWebPOnly});
  EXPECT_EQ(hit.status, 200);
  EXPECT_TRUE(hit.body == first.body);
  EXPECT_EQ(Strong(hit.Header("ETag")), Strong(etag));
  // The client's own copy: 304 here too, and still no body read.
  const auto kept = Get(file, "", {kWebPOnly, "If-None-Match: " + etag});
  EXPECT_EQ(kept.status, 304);
  EXPECT_EQ(kept.body, "");
  EXPECT_EQ(Strong(kept.Header("ETag")), Strong(etag));
  EXPECT_EQ(kept.Header("Vary"), "Accept");
  EXPECT_EQ(WaitReads(file, 304, 2), 2);
  EXPECT_EQ(Reads(file, 200), 1);

  // A new file (another length, so another tag even within the same second).
  dav_->WriteFile(file.substr(1), testsupport::MakePhotoJPEG(1000, 500, 85));
  for (const std::string& held : {std::string(), etag}) {
    SCOPED_TRACE(held.empty() ? "from the cache" : "from the client");
    std::vector<std::string> headers = {kWebPOnly};
    if (!held.empty()) headers.push_back("If-None-Match: " + held);
    const auto changed = Get(file, "", headers);
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(Strong(changed.Header("ETag")), Strong(etag));
    const auto seen = testsupport::Decode(changed.body);
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(1000, 500));
  }
}

TEST_F(WebSize, ConcurrentRequestsForOneMissingImageConvertItOnce) {
  const std::string file = "/fotos/gleichzeitig.jpg";
  dav_->WriteFile(file.substr(1), testsupport::MakePhotoJPEG(1600, 1200, 90));
  std::vector<std::thread> clients;
  std::vector<testsupport::Response> answers(8);
  for (auto& a : answers) clients.emplace_back([&] { a = Get(file, "?w=320", {kWebPOnly}); });
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == answers[0].body);
  }
  const auto made = LinesWith(images_->Stderr(), "DEBUG image cached path=" + file + " ");
  EXPECT_EQ(made.size(), 1u) << images_->Stderr();
  EXPECT_EQ(WaitReads(file, 200, 1), 1) << "one read of the file for all of them";
}

TEST_F(WebSize, TheCacheStaysWithinItsBytesUnderAStreamOfImages) {
  // Twelve photos of 150-250 KiB as JPEG at 1920: more than the 1 MiB cache holds.
  for (int i = 0; i < 12; ++i) {
    const std::string file = "/strom/" + std::to_string(i) + ".jpg";
    dav_->WriteFile(file.substr(1), testsupport::MakePhotoJPEG(1400 + 10 * i, 1000, 95));
    ASSERT_EQ(Get(file, "", {"Accept: image/jpeg"}).status, 200);
  }
  std::int64_t largest = 0;
  for (const auto& line : LinesWith(images_->Stderr(), "DEBUG image cached ")) {
    const size_t at = line.find("cache_bytes=");
    ASSERT_NE(at, std::string::npos) << line;
    largest = std::max<std::int64_t>(largest, std::stoll(line.substr(at + 12)));
  }
  EXPECT_GT(largest, 512 * 1024) << "the stream filled the cache";
  EXPECT_LE(largest, 1 << 20);
  // The oldest was dropped and is read whole again; the newest is still held.
  const std::string oldest = "/strom/0.jpg", newest = "/strom/11.jpg";
  ASSERT_EQ(Get(newest, "", {"Accept: image/jpeg"}).status, 200);
  ASSERT_EQ(Get(oldest, "", {"Accept: image/jpeg"}).status, 200);
  EXPECT_EQ(WaitReads(oldest, 200, 2), 2);
  EXPECT_EQ(WaitReads(newest, 304, 1), 1);
  EXPECT_EQ(Reads(newest, 200), 1);
}

// The content server's tag of the file an answer was made from: its entity tag without the
// variant's name.
std::string SourceTagOf(const testsupport::Response& res, const std::string& variant) {
  std::string tag = res.Header("ETag");
  const std::string suffix = "-" + variant + "\"";
  if (!tag.ends_with(suffix)) return "";
  return tag.substr(0, tag.size() - suffix.size()) + "\"";
}

TEST_F(WebSize, ShareCardsAndVersionedAddressesInAnyOrder) {
  const std::string file = "/fotos/karte.jpg";
  const auto card = Get(file, "?card", {kChrome});
  ASSERT_EQ(card.status, 200) << card.body.substr(0, 200);
  EXPECT_EQ(card.Header("Content-Type"), "image/jpeg") << "whatever the client accepts";
  EXPECT_FALSE(card.HasHeader("Vary"));
  EXPECT_EQ(card.Header("Cache-Control"), "public, max-age=3600");
  const auto seen = testsupport::Decode(card.body);
  EXPECT_EQ(seen.loader, "VipsForeignLoadJpegBuffer");
  EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(1200, 630));
  EXPECT_LE(card.body.size(), 150u * 1024) << "a camera photo's card";
  const std::string source = SourceTagOf(card, "card");
  ASSERT_FALSE(source.empty()) << card.Header("ETag");
  const std::string version = images::ImageVersion(source);

  constexpr const char* kForever = "public, max-age=31536000, immutable";
  const struct {
    const char* name;
    std::string query;
    const char* cache;
    int width, height;
    bool kept;  // the variant is in the cache: a conditional read, else the file read whole
  } cases[] = {
      {"the card, version last", "?card&v=" + version, kForever, 1200, 630, true},
      {"the card, version first", "?v=" + version + "&card", kForever, 1200, 630, true},
      {"a width, version first", "?v=" + version + "&w=640", kForever, 640, 480, false},
      {"a width, version last", "?w=640&v=" + version, kForever, 640, 480, true},
      {"another version", "?w=640&v=0123456789ab", "public, max-age=3600", 640, 480, true},
      {"an empty version", "?v=&w=640", "public, max-age=3600", 640, 480, true},
  };
  // Nothing but this test asks for the file, and the service works for no one else: its reads
  // are counted exactly, each count awaited at its target before the next request.
  int whole = 1, conditional = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Get(file, c.query, {kWebPOnly});
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.Header("Cache-Control"), c.cache);
    const auto got = testsupport::Decode(res.body);
    EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(c.width, c.height));
    (c.kept ? conditional : whole) += 1;
    EXPECT_EQ(WaitReads(file, 200, whole), whole);
    EXPECT_EQ(WaitReads(file, 304, conditional), conditional);
  }
  // Revalidated as the other variants are: the client's copy gets 304 after a conditional read.
  const auto kept = Get(file, "?card&v=" + version, {"If-None-Match: " + card.Header("ETag")});
  EXPECT_EQ(kept.status, 304);
  EXPECT_EQ(kept.Header("Cache-Control"), kForever);
  EXPECT_EQ(WaitReads(file, 304, conditional + 1), conditional + 1);
  EXPECT_EQ(Reads(file, 200), whole);
}

TEST_F(WebSize, BadFilesGetACleanStatusAndTheServiceStaysUp) {
  const struct {
    const char* file;
    int status;
    const char* body;
  } cases[] = {
      {"/kaputt/text.jpg", 415, "not a decodable image\n"},
      {"/kaputt/kopf.jpg", 422, "image cannot be converted\n"},
      {"/kaputt/halb.png", 422, "image cannot be converted\n"},
      {"/kaputt/bombe.png", 422, "image cannot be converted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* accept : {kChrome, kWebPOnly, "Accept: */*"}) {
      const auto res = Get(c.file, "", {accept});
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_FALSE(LinesWith(images_->Stderr(), "ERROR could not convert image path=" + std::string(c.file)).empty())
        << images_->Stderr();
    EXPECT_EQ(Request(port_, "GET", "/1/1").status, 200) << "still serving";
  }
  EXPECT_EQ(Get("/fotos/gross.jpg", "?w=320").status, 200);
  // A 30000 x 30000 image decoded would take 900 MB.
  const std::int64_t peak = PeakRSSKiB();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 512 * 1024) << "peak RSS in KiB";
}

}  // namespace
