#include "internal/imageservice/photos.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/imagegen.hpp"
#include "tests/support/recorder.hpp"
#include "platform/webdav/client.hpp"
#include "tests/webdav/fixture.hpp"

namespace imageservice {
namespace {

namespace http = platform::http;
using testsupport::Recorder;

constexpr const char* kPassword = "photos-pw-3c9a";

Recorder Get(Photos& photos, const std::string& path, const std::string& query, const std::string& accept) {
  http::Request r;
  r.method = "GET";
  r.url->path = path;
  r.url->raw_query = query;
  auto fields = std::make_shared<http::Headers>();
  fields->Add("Accept", accept);
  r.header = fields;
  Recorder w;
  photos.Serve(w, r, path);
  return w;
}

TEST(Photos, ColdRequestsBeyondTheQueueAre503AndHitsStillAnswer) {
  if (!webdavtest::Apache::Installed()) GTEST_SKIP() << "apache2 is not installed";
  webdavtest::Apache dav(webdavtest::ApacheOptions{"basic", kPassword, 0});
  ASSERT_TRUE(dav.Started()) << dav.Failure();
  constexpr int kPhotos = 16;
  for (int i = 0; i < kPhotos; ++i) {
    dav.WriteFile("flut/" + std::to_string(i) + ".jpg", testsupport::MakePhotoJPEG(1600 + 8 * i, 1200, 90));
  }
  PhotoOptions options;
  options.imaging.parallel_conversions = 1;
  options.max_waiting = 2;
  Photos photos(platform::webdav::Client::New(dav.BaseURL(), "test", kPassword, {.ca_file = dav.CAFile()}),
                options);
  ASSERT_EQ(Get(photos, "/flut/0.jpg", "w=320", "image/webp").status, 200);

  // Sixteen different cold conversions at once: one runs, two wait, the others are refused at
  // once, without their sources being read.
  std::vector<Recorder> answers(kPhotos);
  std::latch start(kPhotos);
  std::vector<std::thread> clients;
  for (int i = 0; i < kPhotos; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Get(photos, "/flut/" + std::to_string(i) + ".jpg", "w=1280", "image/avif");
    });
  }
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    const Recorder hit = Get(photos, "/flut/0.jpg", "w=320", "image/webp");
    EXPECT_EQ(hit.status, 200) << hit.body;
  }
  for (auto& t : clients) t.join();
  for (const Recorder& a : answers) {
    if (a.status == 503) {
      ++refused;
      EXPECT_EQ(a.header.Get("Retry-After"), "2");
      EXPECT_EQ(a.body, "busy converting images, try again shortly\n");
    } else {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.header.Get("Content-Type"), "image/avif");
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, kPhotos - 1) << "the first one always gets its turn";
  const PhotoStats stats = photos.Stats();
  EXPECT_EQ(stats.refused, static_cast<std::uint64_t>(refused));
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_GE(stats.hits, 20u);
  EXPECT_EQ(stats.conversions, static_cast<std::uint64_t>(1 + kPhotos - refused));
  EXPECT_EQ(stats.cache_bytes, photos.Cache().Bytes());
  // A refused request read nothing: each converted photo was read whole once, the refused never
  // (the hits cost conditional reads answered 304).
  ASSERT_TRUE(dav.WaitForLog(static_cast<std::size_t>(1 + 20 + kPhotos - refused)));
  int reads = 0;
  for (const auto& line : dav.AccessLog()) {
    reads += line.starts_with("GET /remote.php/dav/files/test/website/flut/") && line.find(" 200 ") != std::string::npos;
  }
  EXPECT_EQ(reads, 1 + kPhotos - refused);
}

}  // namespace
}  // namespace imageservice
