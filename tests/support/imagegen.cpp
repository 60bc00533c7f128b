#include "tests/support/imagegen.hpp"

#include <vips/vips.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace testsupport {
namespace {

struct Unref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { vips_init("testsupport"); });
}

ImagePtr Take(VipsImage* image) { return ImagePtr(image); }

std::string Saved(VipsImage* image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(image, suffix, &buf, &len, nullptr) != 0) return "";
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Seeds of the noise generators: left to the library they are random, and a test would check
// other bytes on every run. Counted, each picture is a new one, and a run of the same tests
// makes the same pictures.
int NextSeed() {
  static std::atomic<int> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One band of soft noise scaled to 0..255 with grain on top.
ImagePtr Cloud(int width, int height, int cell, double grain) {
  VipsImage *perlin = nullptr, *scaled = nullptr, *noise = nullptr, *sum = nullptr;
  vips_perlin(&perlin, width, height, "cell_size", cell, "seed", NextSeed(), nullptr);
  auto p = Take(perlin);
  vips_linear1(p.get(), &scaled, 110.0, 128.0, nullptr);
  auto s = Take(scaled);
  vips_gaussnoise(&noise, width, height, "sigma", grain, "mean", 0.0, "seed", NextSeed(), nullptr);
  auto n = Take(noise);
  vips_add(s.get(), n.get(), &sum, nullptr);
  return Take(sum);
}

ImagePtr Uchar(ImagePtr in) {
  VipsImage* out = nullptr;
  vips_cast_uchar(in.get(), &out, nullptr);
  return Take(out);
}

ImagePtr AsSRGB(ImagePtr in) {
  VipsImage* out = nullptr;
  vips_copy(in.get(), &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  return Take(out);
}

// A w x h image of one colour.
ImagePtr Solid(int width, int height, std::vector<double> colour) {
  VipsImage *black = nullptr, *out = nullptr;
  vips_black(&black, width, height, "bands", static_cast<int>(colour.size()), nullptr);
  auto b = Take(black);
  std::vector<double> zero(colour.size(), 1.0);
  vips_linear(b.get(), &out, zero.data(), colour.data(), static_cast<int>(colour.size()), "uchar", TRUE, nullptr);
  return AsSRGB(Take(out));
}

void PutChunk(std::string& png, const char* type, const std::string& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  png.append(len, 4);
  std::string body = std::string(type, 4) + data;
  png += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  const char c[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                     static_cast<char>(crc)};
  png.append(c, 4);
}

ImagePtr Photo(int width, int height) {
  auto r = Cloud(width, height, 331, 5.0), g = Cloud(width, height, 257, 5.0), b = Cloud(width, height, 199, 5.0);
  VipsImage* in[3] = {r.get(), g.get(), b.get()};
  VipsImage* joined = nullptr;
  vips_bandjoin(in, &joined, 3, nullptr);
  return AsSRGB(Uchar(Take(joined)));
}

}  // namespace

std::string MakePhotoPNG(int width, int height) {
  Init();
  return Saved(Photo(width, height).get(), ".png");
}

std::string MakePhotoJPEG(int width, int height, int quality, int orientation) {
  Init();
  auto rgb = Photo(width, height);
  // What a camera would leave in the file, with texts the tests look for.
  vips_image_set_string(rgb.get(), "exif-ifd0-Artist", kMetadataMarker);
  const std::string xmp = std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">") + kMetadataMarker + "</x:xmpmeta>";
  vips_image_set_blob_copy(rgb.get(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
  if (orientation != 0) vips_image_set_int(rgb.get(), VIPS_META_ORIENTATION, orientation);
  return Saved(rgb.get(), (".jpg[Q=" + std::to_string(quality) + "]").c_str());
}

std::string MakeProgressiveJPEG(int width, int height) {
  Init();
  return Saved(Photo(width, height).get(), ".jpg[Q=90,interlace]");
}

std::string MakeJPEGWithProfile(int width, int height, std::string_view icc) {
  Init();
  auto rgb = Photo(width, height);
  vips_image_set_blob_copy(rgb.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
  return Saved(rgb.get(), ".jpg[Q=90]");
}

std::string MakePNGWithBadTextChecksum(int width, int height) {
  const std::string png = MakePNG(width, height, false);
  // After the signature (8) and IHDR (4 length, 4 type, 13 data, 4 checksum).
  constexpr std::size_t kAfterHeader = 8 + 25;
  constexpr char kComment[] = "Comment\0written by a careless tool";
  std::string text;
  PutChunk(text, "tEXt", std::string(kComment, sizeof kComment - 1));
  text[text.size() - 1] = static_cast<char>(text[text.size() - 1] ^ 0x5a);
  return png.substr(0, kAfterHeader) + text + png.substr(kAfterHeader);
}

std::string MakeSubjectJPEG(int width, int height, int x, int y, int side) {
  Init();
  auto grey = Uchar(Cloud(width, height, 331, 5.0));
  VipsImage* in[3] = {grey.get(), grey.get(), grey.get()};
  VipsImage* joined = nullptr;
  vips_bandjoin(in, &joined, 3, nullptr);
  auto rgb = AsSRGB(Take(joined));
  auto red = Solid(side, side, {230, 20, 20});
  VipsImage* out = nullptr;
  vips_insert(rgb.get(), red.get(), &out, x, y, nullptr);
  return Saved(Take(out).get(), ".jpg[Q=90]");
}

std::vector<double> MeanColour(std::string_view bytes, int left, int top, int width, int height) {
  Init();
  auto image = Take(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
  if (!image) return {};
  VipsImage* area = nullptr;
  if (vips_extract_area(image.get(), &area, left, top, width, height, nullptr) != 0) return {};
  auto a = Take(area);
  VipsImage* stats = nullptr;
  if (vips_stats(a.get(), &stats, nullptr) != 0) return {};
  auto st = Take(stats);
  std::vector<double> out;
  // Row 0 is every band together; row b + 1 is band b, its mean in column 4.
  for (int b = 0; b < vips_image_get_bands(a.get()); ++b) {
    double* vector = nullptr;
    int n = 0;
    if (vips_getpoint(st.get(), &vector, &n, 4, b + 1, nullptr) != 0) return {};
    out.push_back(vector[0]);
    g_free(vector);
  }
  return out;
}

std::string MakeHalvesJPEG(int width, int height, int orientation) {
  Init();
  auto red = Solid(width / 2, height, {255, 0, 0});
  auto blue = Solid(width - width / 2, height, {0, 0, 255});
  VipsImage* joined = nullptr;
  vips_join(red.get(), blue.get(), &joined, VIPS_DIRECTION_HORIZONTAL, nullptr);
  auto both = Take(joined);
  VipsImage* copy = nullptr;
  vips_copy(both.get(), &copy, nullptr);
  auto tagged = Take(copy);
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, orientation);
  return Saved(tagged.get(), ".jpg[Q=95]");
}

std::string MakePNG(int width, int height, bool alpha) {
  Init();
  if (!alpha) return Saved(Solid(width, height, {30, 120, 60}).get(), ".png");
  auto photo = Photo(width, height);
  auto clear = Solid(width / 2, height, {0});
  auto opaque = Solid(width - width / 2, height, {255});
  VipsImage* mask = nullptr;
  vips_join(clear.get(), opaque.get(), &mask, VIPS_DIRECTION_HORIZONTAL, nullptr);
  auto m = Take(mask);
  VipsImage* joined = nullptr;
  vips_bandjoin2(photo.get(), m.get(), &joined, nullptr);
  return Saved(Take(joined).get(), ".png");
}

std::string MakeAnimatedGIF(int width, int height, int frames) {
  Init();
  std::vector<ImagePtr> owned;
  std::vector<VipsImage*> pages;
  for (int i = 0; i < frames; ++i) {
    owned.push_back(Solid(width, height, {double(40 * i % 256), 100, 200, 255}));
    pages.push_back(owned.back().get());
  }
  VipsImage* strip = nullptr;
  vips_arrayjoin(pages.data(), &strip, frames, "across", 1, nullptr);
  auto all = Take(strip);
  VipsImage* copy = nullptr;
  vips_copy(all.get(), &copy, nullptr);
  auto tagged = Take(copy);
  vips_image_set_int(tagged.get(), VIPS_META_PAGE_HEIGHT, height);
  vips_image_set_int(tagged.get(), VIPS_META_N_PAGES, frames);
  return Saved(tagged.get(), ".gif");
}

std::string MakePNGBomb(int width, int height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  for (const std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  PutChunk(png, "IHDR", ihdr);

  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string row(static_cast<std::size_t>(width) + 1, '\0');  // filter byte 0, then zeros
  std::string idat;
  char out[1 << 16];
  for (int y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  PutChunk(png, "IDAT", idat);
  PutChunk(png, "IEND", "");
  return png;
}

std::vector<double> Decoded::Pixel(int x, int y) const {
  Init();
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) return {};
  auto owner = Take(image);
  double* vector = nullptr;
  int n = 0;
  if (vips_getpoint(image, &vector, &n, x, y, nullptr) != 0) return {};
  std::vector<double> out(vector, vector + n);
  g_free(vector);
  return out;
}

Decoded Decode(std::string_view bytes) {
  Init();
  Decoded d;
  d.bytes = std::string(bytes);
  const char* loader = vips_foreign_find_load_buffer(d.bytes.data(), d.bytes.size());
  VipsImage* image = loader != nullptr ? vips_image_new_from_buffer(d.bytes.data(), d.bytes.size(), "", nullptr)
                                       : nullptr;
  if (image == nullptr) {
    vips_error_clear();
    return d;
  }
  auto owner = Take(image);
  d.ok = true;
  d.loader = loader;
  d.width = vips_image_get_width(image);
  d.height = vips_image_get_height(image);
  d.bands = vips_image_get_bands(image);
  d.exif = vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0;
  d.xmp = vips_image_get_typeof(image, VIPS_META_XMP_NAME) != 0;
  d.icc = vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0;
  d.orientation = vips_image_get_orientation(image);
  d.pages = vips_image_get_n_pages(image);
  return d;
}

}  // namespace testsupport
