// Any bytes through decode, turn upright, scale down and encode: no crash, and either one of
// the three refusals or an image no wider than asked (or the source's own bytes).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/imaging/imaging.hpp"

namespace imaging = platform::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Check;
  if (size < 2) return 0;
  // Small limits keep each run short; the paths are the same as at full size.
  static const imaging::Converter converter{imaging::Options{
      .threads_per_image = 1, .parallel_conversions = 1, .max_pixels = 4'000'000, .max_decoded_bytes = 64 << 20}};
  // The first byte picks the width and the encoding.
  const int width = 16 + (data[0] >> 2) * 4;
  const imaging::Format formats[] = {imaging::Format::kUnknown, imaging::Format::kWebP, imaging::Format::kAVIF,
                                     imaging::Format::kJPEG};
  const imaging::Format format = formats[data[0] & 3];
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto [image, err] = converter.Convert(source, {width, format, format == imaging::Format::kWebP,
                                                 format == imaging::Format::kAVIF});
  if (err) {
    Check(Is(err, imaging::ErrNotAnImage) || Is(err, imaging::ErrDamaged) || Is(err, imaging::ErrTooLarge),
          "a failure is one of the three refusals", err.Text());
    Check(image.bytes.empty(), "a refusal carries no bytes", err.Text());
    return 0;
  }
  Check(!image.bytes.empty(), "an image has bytes", "");
  if (image.original) {
    Check(image.bytes == source, "the source's own bytes are unchanged", "");
  } else {
    Check(image.width >= 1 && image.width <= width, "no wider than asked", std::to_string(image.width));
    Check(image.height >= 1, "at least one row", std::to_string(image.height));
  }
  return 0;
}
