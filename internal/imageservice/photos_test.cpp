#include "internal/imageservice/photos.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/webdav/memory.hpp"
#include "tests/support/imagegen.hpp"
#include "tests/support/recorder.hpp"

namespace imageservice {
namespace {

namespace http = platform::http;
using testsupport::Recorder;

using platform::webdav::Memory;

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

// Waits until `done` holds, for work on another thread that the test cannot join; false when it
// does not within 20 s.
bool WaitUntil(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Photos, ColdRequestsBeyondTheQueueAre503AndHitsStillAnswer) {
  auto origin = std::make_shared<Memory>();
  constexpr int kPhotos = 16;
  for (int i = 0; i < kPhotos; ++i) {
    origin->Put("/flut/" + std::to_string(i) + ".jpg", testsupport::MakePhotoJPEG(1600 + 8 * i, 1200, 90));
  }
  PhotoOptions options;
  options.imaging.parallel_conversions = 1;
  options.max_waiting = 2;
  Photos photos(origin, options);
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
  // A refused request read nothing: each converted photo was read whole once, the refused never;
  // the hits cost conditional reads.
  EXPECT_EQ(origin->Requests(Memory::kRead), 1 + kPhotos - refused);
  EXPECT_EQ(origin->Requests(Memory::kConditional), 20);
}

TEST(Photos, FreshEntriesCostNoRequestAndStaleOnesAreAnsweredWhileTheyAreAskedAgain) {
  auto origin = std::make_shared<Memory>();
  const std::string file = "/fotos/alt.jpg";
  origin->Put(file, testsupport::MakePhotoJPEG(800, 600, 90));
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  PhotoOptions options;
  options.max_age = 2;
  options.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  const auto advance = [&](std::chrono::milliseconds by) {
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  };
  Photos photos(origin, options);

  const Recorder first = Get(photos, file, "w=320", "image/webp");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(testsupport::Decode(first.body).height, 240);
  // Within the age, and at its last tick: answered as kept, without a request.
  for (const auto by : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000), std::chrono::milliseconds(999)}) {
    advance(by);
    const Recorder hit = Get(photos, file, "w=320", "image/webp");
    EXPECT_EQ(hit.status, 200);
    EXPECT_TRUE(hit.body == first.body);
  }
  EXPECT_EQ(origin->Requests(Memory::kRead), 1);
  EXPECT_EQ(origin->Requests(Memory::kConditional), 0) << "a fresh conversion is answered without asking";

  // Changed, and past the age: the old picture at once, the new one once its one background
  // read and conversion are done, however many asked meanwhile.
  origin->Put(file, testsupport::MakePhotoJPEG(600, 600, 90));
  advance(std::chrono::milliseconds(1));
  const Recorder stale = Get(photos, file, "w=320", "image/webp");
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.body == first.body) << "answered from the cache while it is asked again";
  for (int i = 0; i < 3; ++i) {
    const Recorder meanwhile = Get(photos, file, "w=320", "image/webp");
    EXPECT_TRUE(meanwhile.body == first.body || testsupport::Decode(meanwhile.body).height == 320);
  }
  ASSERT_TRUE(WaitUntil([&] { return photos.Stats().conversions == 2; })) << photos.Stats().conversions;
  const Recorder now = Get(photos, file, "w=320", "image/webp");
  EXPECT_EQ(testsupport::Decode(now.body).height, 320) << "the new square picture";
  EXPECT_EQ(origin->Requests(Memory::kConditional), 1);
  EXPECT_EQ(origin->Requests(Memory::kRead), 1);

  // Gone: the next revalidation drops the entry, and the request after it reads anew.
  origin->Remove(file);
  advance(std::chrono::seconds(2));
  EXPECT_EQ(Get(photos, file, "w=320", "image/webp").status, 200) << "still the kept picture";
  ASSERT_TRUE(WaitUntil([&] { return origin->Requests(Memory::kConditional) == 2 && photos.Cache().Bytes() == 0; }));
  EXPECT_EQ(Get(photos, file, "w=320", "image/webp").status, 404);
}

}  // namespace
}  // namespace imageservice
