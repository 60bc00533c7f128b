#include "platform/imaging/imaging.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/imagegen.hpp"

namespace platform::imaging {
namespace {

using testsupport::Decode;

const Converter& Shared() {
  static const Converter converter{Options{}};
  return converter;
}

TEST(Convert, SizeAndFormatFollowTheTarget) {
  const std::string photo = testsupport::MakePhotoJPEG(2400, 1800, 92);
  ASSERT_NE(photo.find(testsupport::kMetadataMarker), std::string::npos) << "the source carries metadata";
  const std::string small = testsupport::MakePhotoJPEG(300, 200, 92);
  const std::string clear = testsupport::MakePNG(1000, 750, true);
  const std::string photo_png = testsupport::MakePhotoPNG(800, 600);
  const std::string flat_png = testsupport::MakePNG(400, 300, false);
  const std::string gif = testsupport::MakeAnimatedGIF(60, 40, 3);
  const struct {
    const char* name;
    const std::string& source;
    Target target;
    Format format;
    int width, height;
    bool original;
    const char* loader;
  } cases[] = {
      {"a large photo for WebP", photo, {1920, Format::kWebP, true, false}, Format::kWebP, 1920, 1440, false,
       "VipsForeignLoadWebpBuffer"},
      {"a large photo for AVIF", photo, {1920, Format::kAVIF, true, true}, Format::kAVIF, 1920, 1440, false,
       "VipsForeignLoadHeifBuffer"},
      {"a large photo for neither", photo, {1920, Format::kUnknown}, Format::kJPEG, 1920, 1440, false,
       "VipsForeignLoadJpegBuffer"},
      {"a narrower width", photo, {640, Format::kWebP, true}, Format::kWebP, 640, 480, false,
       "VipsForeignLoadWebpBuffer"},
      {"a small photo is not enlarged", small, {1920, Format::kWebP, true}, Format::kWebP, 300, 200, false,
       "VipsForeignLoadWebpBuffer"},
      {"transparency stays PNG", clear, {640, Format::kUnknown}, Format::kPNG, 640, 480, false,
       "VipsForeignLoadPngBuffer"},
      {"an opaque photo PNG becomes JPEG", photo_png, {640, Format::kUnknown}, Format::kJPEG, 640, 480, false,
       "VipsForeignLoadJpegBuffer"},
      {"a re-encoding larger than the source sends the source", flat_png, {1920, Format::kUnknown}, Format::kPNG,
       400, 300, true, "VipsForeignLoadPngBuffer"},
      {"an animated GIF passes", gif, {16, Format::kWebP, true}, Format::kGIF, 60, 40, true,
       "VipsForeignLoadNsgifBuffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = Shared().Convert(c.source, c.target);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(image.format, c.format);
    EXPECT_EQ(image.original, c.original);
    if (c.original) {
      EXPECT_TRUE(image.bytes == c.source);
    }
    const auto seen = Decode(image.bytes);
    ASSERT_TRUE(seen.ok);
    EXPECT_EQ(seen.loader, c.loader);
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(c.width, c.height));
    if (!c.original && c.format != Format::kGIF) {
      EXPECT_LT(image.bytes.size(), c.source.size());
      EXPECT_EQ(image.bytes.find(testsupport::kMetadataMarker), std::string::npos) << "metadata left in the answer";
      EXPECT_FALSE(seen.xmp);
    }
  }
  const auto alpha = Decode(Shared().Convert(clear, {640, Format::kUnknown}).first.bytes);
  EXPECT_EQ(alpha.bands, 4) << "alpha kept";
  EXPECT_EQ(alpha.Pixel(10, 10).at(3), 0) << "the transparent half";
  EXPECT_EQ(alpha.Pixel(630, 10).at(3), 255) << "the opaque half";
}

TEST(Convert, OrientationTagIsAppliedToThePixels) {
  // Stored 200 x 100, left half red; each tag's upright view puts red where this says.
  const struct {
    int orientation;
    int width, height;
    int red_x, red_y, blue_x, blue_y;
  } cases[] = {
      {1, 200, 100, 20, 50, 180, 50},  // as stored
      {3, 200, 100, 180, 50, 20, 50},  // turned half round: red on the right
      {6, 100, 200, 50, 20, 50, 180},  // turned a quarter clockwise: red on top
      {8, 100, 200, 50, 180, 50, 20},  // a quarter anticlockwise: red at the bottom
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto [image, err] =
        Shared().Convert(testsupport::MakeHalvesJPEG(200, 100, c.orientation), {1920, Format::kWebP, true});
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(image.original);
    const auto seen = Decode(image.bytes);
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(c.width, c.height));
    EXPECT_EQ(seen.orientation, 1);
    const auto red = seen.Pixel(c.red_x, c.red_y), blue = seen.Pixel(c.blue_x, c.blue_y);
    ASSERT_GE(red.size(), 3u);
    ASSERT_GE(blue.size(), 3u);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 60);
    EXPECT_LT(blue[0], 60);
    EXPECT_GT(blue[2], 200);
  }
}

TEST(Convert, BadInputIsRefusedWithItsReason) {
  const std::string photo = testsupport::MakePhotoJPEG(1200, 900, 90);
  const std::string png = testsupport::MakePhotoPNG(400, 300);
  const Converter tight{Options{.max_decoded_bytes = 1 << 20}};
  const struct {
    const char* name;
    std::string source;
    const Converter& converter;
    Error want;
  } cases[] = {
      {"nothing", "", Shared(), ErrNotAnImage},
      {"a text file", "private notes, not an image\n", Shared(), ErrNotAnImage},
      {"a JPEG cut inside its header", photo.substr(0, 200), Shared(), ErrDamaged},
      {"a truncated PNG", png.substr(0, png.size() / 2), Shared(), ErrDamaged},
      {"a 30000 x 30000 PNG", testsupport::MakePNGBomb(30000, 30000), Shared(), ErrTooLarge},
      {"just over 100 megapixels", testsupport::MakePNGBomb(10001, 10000), Shared(), ErrTooLarge},
      {"more decoded bytes than allowed", photo, tight, ErrTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = c.converter.Convert(c.source, {1920, Format::kWebP, true});
    EXPECT_TRUE(Is(err, c.want)) << err.Text();
    EXPECT_TRUE(image.bytes.empty());
  }
  // A failure's text is its own, not the warnings of a file shown before it.
  ASSERT_FALSE(Shared().Convert(photo.substr(0, photo.size() / 2), {320, Format::kWebP, true}).second);
  const Error after = Shared().Convert(png.substr(0, png.size() / 2), {320, Format::kWebP, true}).second;
  EXPECT_TRUE(Is(after, ErrDamaged));
  EXPECT_EQ(after.Text().find("JPEG"), std::string::npos) << after.Text();
  // 100 megapixels exactly are still decoded far enough to be judged on their pixels.
  auto [edge, err] = Shared().Convert(testsupport::MakePNGBomb(10000, 10000), {320, Format::kWebP, true});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Decode(edge.bytes).width, 320);
}

TEST(Convert, ACropKeepsTheSubjectAtTheRatioAskedFor) {
  // The red square lies outside a centred crop of this image's ratio (x 248 to 2152).
  const std::string subject = testsupport::MakeSubjectJPEG(2400, 1000, 2180, 400, 200);
  const struct {
    const char* name;
    std::string source;
    int width, height;  // of the answer
  } cases[] = {
      {"a wide photo, scaled and cut", subject, 1200, 630},
      {"a tall photo", testsupport::MakePhotoJPEG(1500, 2000, 90), 1200, 630},
      {"a photo smaller than the crop is cut, not enlarged", testsupport::MakePhotoJPEG(800, 600, 90), 800, 420},
      {"a transparent PNG", testsupport::MakePNG(1400, 900, true), 1200, 630},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [image, err] = Shared().Convert(c.source, Target{.max_width = 1200, .format = Format::kJPEG, .crop_height = 630});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(image.original);
    EXPECT_EQ(image.format, Format::kJPEG);
    const auto seen = Decode(image.bytes);
    EXPECT_EQ(seen.loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(c.width, c.height));
  }
  auto [card, err] = Shared().Convert(subject, Target{.max_width = 1200, .format = Format::kJPEG, .crop_height = 630});
  ASSERT_FALSE(err) << err.Text();
  // The square, scaled by 0.63, is about 2 % of the card: red stands out over grey by about
  // 5 on average when all of it is in the frame, 0 when none is.
  const auto mean = testsupport::MeanColour(card.bytes, 0, 0, 1200, 630);
  ASSERT_EQ(mean.size(), 3u);
  EXPECT_GT(mean[0] - mean[1], 4.0) << "the red square is cut away";
  EXPECT_LT(card.bytes.size(), 150u * 1024);
}

TEST(Convert, TheOutcomeFollowsFromTheBytesAlone) {
  const std::string progressive = testsupport::MakeProgressiveJPEG(800, 600);
  const std::string baseline = testsupport::MakePhotoJPEG(800, 600, 90);
  const std::string png = testsupport::MakePhotoPNG(800, 600);
  const auto cut = [](const std::string& s, std::size_t keep) { return s.substr(0, keep); };
  // Where the first scan's marker starts: before it the header, after it the pixel data.
  const std::size_t scan = baseline.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  // A JPEG decoder draws what is missing (grey, or the detail of the scans that arrived) and
  // only warns, as a browser shows such a file; a PNG decoder fails on a cut.
  const struct {
    const char* name;
    std::string source;
    Error want;  // null: shown
  } cases[] = {
      {"a whole progressive JPEG", progressive, Error()},
      {"a progressive JPEG cut after a third", cut(progressive, progressive.size() / 3), Error()},
      {"a progressive JPEG cut in its last scan", cut(progressive, progressive.size() * 9 / 10), Error()},
      {"a progressive JPEG without its end marker", cut(progressive, progressive.size() - 2), Error()},
      {"a baseline JPEG cut just after its header", cut(baseline, scan + 40), Error()},
      {"a baseline JPEG cut before its first scan", cut(baseline, scan), ErrDamaged},
      {"a baseline JPEG cut in half", cut(baseline, baseline.size() / 2), Error()},
      {"a baseline JPEG cut in its last rows", cut(baseline, baseline.size() - 200), Error()},
      {"a baseline JPEG one byte short", cut(baseline, baseline.size() - 1), Error()},
      {"a PNG cut in its pixel data", cut(png, png.size() * 2 / 3), ErrDamaged},
      {"a PNG with a text chunk of a wrong checksum", testsupport::MakePNGWithBadTextChecksum(800, 600), Error()},
      {"a JPEG whose colour profile is garbage", testsupport::MakeJPEGWithProfile(800, 600, "not a colour profile"),
       Error()},
  };
  const Target target{320, Format::kWebP, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, first_err] = Shared().Convert(c.source, target);
    ASSERT_TRUE(c.want ? Is(first_err, c.want) : !first_err) << first_err.Text();
    if (!first_err) {
      // Shown whole: a cut-off file at the size of the complete one.
      const auto seen = Decode(first.bytes);
      EXPECT_EQ(std::make_pair(seen.width, seen.height), std::make_pair(320, 240));
    }
    // The same answer every time: in a row, and from eight threads at once beside each other.
    const auto same = [&](const std::pair<Image, Error>& got) {
      return static_cast<bool>(got.second) == static_cast<bool>(first_err) && got.first.bytes == first.bytes &&
             got.first.format == first.format;
    };
    int differ = 0;
    for (int i = 0; i < 50; ++i) {
      if (!same(Shared().Convert(c.source, target))) ++differ;
    }
    EXPECT_EQ(differ, 0) << "of 50 in a row";
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 7; ++i) {
          // A copy of its own: a new request's bytes lie elsewhere in memory.
          const std::string bytes = c.source;
          const bool ok = same(Shared().Convert(bytes, target));
          std::lock_guard<std::mutex> lock(mu);
          if (!ok) ++differ;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(differ, 0) << "of 56 from eight threads";
  }
}

}  // namespace
}  // namespace platform::imaging
