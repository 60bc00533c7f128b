#include "platform/imaging/imaging.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

namespace platform::imaging {

const Error ErrNotAnImage = NewError("not an image", 415);
const Error ErrDamaged = NewError("damaged image", 422);
const Error ErrTooLarge = NewError("image too large", 422);

namespace {

struct Unref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;
struct UnrefRegion {
  void operator()(VipsRegion* region) const {
    if (region != nullptr) g_object_unref(region);
  }
};
using RegionPtr = std::unique_ptr<VipsRegion, UnrefRegion>;

// Encoder settings: quality where the eye stops seeing a difference at web size; AV1 effort 2
// of 9 keeps a cold answer under a second at 1920 wide, at a few per cent more bytes.
constexpr int kJPEGQuality = 80;
constexpr int kWebPQuality = 75;
constexpr int kAVIFQuality = 50;
constexpr int kAVIFEffort = 2;
constexpr int kPNGCompression = 6;

// The library's messages are per process; take them while they still describe this failure.
std::string TakeLibraryError() {
  char* text = vips_error_buffer_copy();
  std::string out = text != nullptr ? text : "";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out.empty() ? "no detail" : out;
}

void DropLibraryWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

Error InitLibrary(const Options& options) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    ok = vips_init("quillmere") == 0;
    if (!ok) return;
    // Each pipeline gets a fixed, small number of workers; together with the conversion slots
    // this caps the cores that images can take, however large one of them is.
    vips_concurrency_set(std::max(1, options.threads_per_image));
    // The library's operation cache would keep decoded sources alive between requests; the
    // callers keep the encoded answers instead.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Only the loaders meant for untrusted input (no SVG renderer, no PDF, no external tools).
    vips_block_untrusted_set(TRUE);
    // Warnings about odd but readable files would go to stderr outside the log's format.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, &DropLibraryWarning, nullptr);
  });
  return ok ? Error() : NewError("image library failed to start");
}

Format FormatOfLoader(std::string_view loader, VipsImage* head) {
  if (loader.find("Jpeg") != std::string_view::npos) return Format::kJPEG;
  if (loader.find("Png") != std::string_view::npos) return Format::kPNG;
  if (loader.find("Webp") != std::string_view::npos) return Format::kWebP;
  if (loader.find("Gif") != std::string_view::npos || loader.find("gif") != std::string_view::npos) {
    return Format::kGIF;
  }
  if (loader.find("Heif") != std::string_view::npos) {
    const char* compression = nullptr;
    if (vips_image_get_typeof(head, "heif-compression") != 0 &&
        vips_image_get_string(head, "heif-compression", &compression) == 0 && compression != nullptr &&
        std::strcmp(compression, "av1") == 0) {
      return Format::kAVIF;
    }
  }
  return Format::kOther;
}

// When a decoder gives up. The JPEG decoder reports data that ends early as a warning and
// draws the rest itself, the missing rows grey or a progressive file at the detail of the scans
// that arrived, as a browser shows it; so a cut-off JPEG is decoded, and whether the decoder
// read up to the cut at all (it reads a few bytes ahead) no longer matters. The PNG decoder
// reports a cut as an error, after which the library would only leave the rows it could not
// read as they were: such a file, like any error, fails.
VipsFailOn FailOn(std::string_view loader) {
  return loader.find("Jpeg") != std::string_view::npos ? VIPS_FAIL_ON_NONE : VIPS_FAIL_ON_ERROR;
}

// The receiver can show the source as it is.
bool Showable(Format source, const Target& target) {
  switch (source) {
    case Format::kJPEG:
    case Format::kPNG:
    case Format::kGIF: return true;
    case Format::kWebP: return target.accepts_webp;
    case Format::kAVIF: return target.accepts_avif;
    default: return false;
  }
}

// A copy that carries no metadata but the colour profile (the orientation tag is gone already:
// the pixels are upright).
std::pair<ImagePtr, Error> WithoutMetadata(VipsImage* in) {
  VipsImage* out = nullptr;
  if (vips_copy(in, &out, nullptr) != 0) return {nullptr, Wrap(ErrDamaged, TakeLibraryError())};
  ImagePtr copy(out);
  gchar** fields = vips_image_get_fields(copy.get());
  for (gchar** f = fields; *f != nullptr; ++f) {
    if (std::strcmp(*f, VIPS_META_ICC_NAME) != 0) vips_image_remove(copy.get(), *f);
  }
  g_strfreev(fields);
  return {std::move(copy), Error()};
}

// Every pixel of `lazy` in memory, decoded on the calling thread by one request for the whole
// image, so that the decoder reads the source front to back in the same steps every time.
// The library's worker threads split a decode into strips whose order and size follow their
// timing, and how far a decoder reads ahead at the end of a cut-off source, and whether a
// strip's failure reaches the caller, followed them: the same bytes passed one time and
// failed the next.
std::pair<ImagePtr, Error> DecodeWhole(VipsImage* lazy) {
  ImagePtr memory(vips_image_new_memory());
  if (vips_image_pipelinev(memory.get(), VIPS_DEMAND_STYLE_ANY, lazy, nullptr) != 0 ||
      vips_image_write_prepare(memory.get()) != 0) {
    return {nullptr, Wrap(ErrDamaged, TakeLibraryError())};
  }
  VipsRect all{0, 0, vips_image_get_width(lazy), vips_image_get_height(lazy)};
  RegionPtr from(vips_region_new(lazy));
  RegionPtr to(vips_region_new(memory.get()));
  if (vips_region_image(to.get(), &all) != 0 || vips_region_prepare_to(from.get(), to.get(), &all, 0, 0) != 0) {
    return {nullptr, Wrap(ErrDamaged, TakeLibraryError())};
  }
  return {std::move(memory), Error()};
}

std::pair<std::string, Error> Encode(VipsImage* image, Format format) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = -1;
  // With no profile to keep, everything goes. Otherwise the source's own fields are gone
  // already, and an encoder may still write a few of its own (resolution, pixel size).
  const gboolean strip = vips_image_get_typeof(image, VIPS_META_ICC_NAME) == 0;
  switch (format) {
    case Format::kAVIF:
      rc = vips_heifsave_buffer(image, &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "Q",
                                kAVIFQuality, "effort", kAVIFEffort, "bitdepth", 8, "strip", strip, nullptr);
      break;
    case Format::kWebP:
      rc = vips_webpsave_buffer(image, &buf, &len, "Q", kWebPQuality, "strip", strip, nullptr);
      break;
    case Format::kPNG:
      rc = vips_pngsave_buffer(image, &buf, &len, "compression", kPNGCompression, "strip", strip, nullptr);
      break;
    default:
      rc = vips_jpegsave_buffer(image, &buf, &len, "Q", kJPEGQuality, "optimize_coding", TRUE, "interlace", TRUE,
                                "strip", strip, nullptr);
      break;
  }
  // The source is decoded already (see DecodeWhole): only the encoder itself fails here.
  if (rc != 0) return {"", Wrap(ErrDamaged, TakeLibraryError())};
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return {std::move(bytes), Error()};
}

}  // namespace

std::string_view MediaType(Format format) {
  switch (format) {
    case Format::kJPEG: return "image/jpeg";
    case Format::kPNG: return "image/png";
    case Format::kWebP: return "image/webp";
    case Format::kAVIF: return "image/avif";
    case Format::kGIF: return "image/gif";
    default: return "application/octet-stream";
  }
}

struct Converter::Impl {
  explicit Impl(Options o) : options(o), slots(std::clamp(o.parallel_conversions, 1, 256)) {}
  Options options;
  Error init;
  mutable std::counting_semaphore<256> slots;

  std::pair<Image, Error> Run(std::string_view source, const Target& target) const;
};

Converter::Converter(Options options) : impl_(std::make_unique<Impl>(options)) {
  impl_->init = InitLibrary(options);
}
Converter::~Converter() = default;

const Options& Converter::options() const { return impl_->options; }

std::pair<Image, Error> Converter::Convert(std::string_view source, const Target& target) const {
  if (impl_->init) return {Image{}, impl_->init};
  impl_->slots.acquire();
  auto result = impl_->Run(source, target);
  // A file shown despite warnings leaves them in the library's one message buffer, where they
  // would open the next failure's log text (or fill the buffer until its own is cut off).
  if (!result.second && *vips_error_buffer() != '\0') vips_error_clear();
  impl_->slots.release();
  // Threads of the caller's own are not the library's: free what it keeps per thread.
  vips_thread_shutdown();
  return result;
}

std::pair<Image, Error> Converter::Impl::Run(std::string_view source, const Target& target) const {
  if (source.empty()) return {Image{}, Wrap(ErrNotAnImage, "no bytes")};
  const char* loader = vips_foreign_find_load_buffer(source.data(), source.size());
  if (loader == nullptr) {
    vips_error_clear();
    return {Image{}, Wrap(ErrNotAnImage, "no decoder knows the bytes")};
  }
  // The header only: a file that draws only warnings (an unreadable colour profile, a wrong
  // checksum on a text chunk, a JPEG cut off after its header) is shown, one that the decoder
  // cannot read fails. Sequential access lets the decoder stream rows.
  const VipsFailOn fail_on = FailOn(loader);
  ImagePtr head(vips_image_new_from_buffer(source.data(), source.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                           "fail_on", fail_on, nullptr));
  if (!head) return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
  const Format format = FormatOfLoader(loader, head.get());
  const std::int64_t width = vips_image_get_width(head.get());
  const std::int64_t height = vips_image_get_height(head.get());
  const std::int64_t pixels = width * height;
  const std::int64_t decoded = pixels * vips_image_get_bands(head.get()) *
                               static_cast<std::int64_t>(vips_format_sizeof(vips_image_get_format(head.get())));
  if (pixels > options.max_pixels || decoded > options.max_decoded_bytes) {
    return {Image{}, Wrap(ErrTooLarge, std::to_string(width) + "x" + std::to_string(height) + " pixels, " +
                                           std::to_string(decoded) + " bytes decoded")};
  }
  if (format == Format::kGIF && vips_image_get_n_pages(head.get()) > 1 && target.crop_height == 0) {
    return {Image{std::string(source), format, true, static_cast<int>(width), static_cast<int>(height)}, Error()};
  }

  // The size to make, in upright pixels: the width asked for, or for a crop the largest
  // rectangle of its ratio that the image holds, at most the size asked for.
  const int orientation = vips_image_get_orientation(head.get());
  const bool turned = orientation >= 5 && orientation <= 8;
  const std::int64_t upright_width = turned ? height : width;
  const std::int64_t upright_height = turned ? width : height;
  std::int64_t want_width = std::max(1, target.max_width);
  std::int64_t want_height = 1;
  if (target.crop_height > 0) {
    std::int64_t w = upright_width, h = upright_height;
    if (w * target.crop_height > h * want_width) {
      w = std::max<std::int64_t>(1, h * want_width / target.crop_height);
    } else {
      h = std::max<std::int64_t>(1, w * target.crop_height / want_width);
    }
    want_width = std::min(want_width, w);
    want_height = std::min<std::int64_t>(target.crop_height, h);
  }
  // The whole source is decoded before anything is scaled or encoded (see DecodeWhole), a
  // JPEG shrunk by 2, 4 or 8 on the way where that still leaves the size to make.
  int shrink = 1;
  if (format == Format::kJPEG) {
    const std::int64_t factor = std::min(upright_width / want_width, upright_height / want_height);
    shrink = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
  }
  head.reset();
  ImagePtr lazy(format == Format::kJPEG
                    ? vips_image_new_from_buffer(source.data(), source.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                 "fail_on", fail_on, "shrink", shrink, nullptr)
                    : vips_image_new_from_buffer(source.data(), source.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                 "fail_on", fail_on, nullptr));
  if (!lazy) return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
  auto [whole, derr] = DecodeWhole(lazy.get());
  if (derr) return {Image{}, derr};
  lazy.reset();
  VipsImage* out = nullptr;
  // Turns the image upright by its orientation tag and moves an embedded profile to sRGB; a
  // crop keeps the part that the attention map (edges, skin, saturated colour) finds.
  const int rc = target.crop_height > 0
                     ? vips_thumbnail_image(whole.get(), &out, static_cast<int>(want_width), "height",
                                            static_cast<int>(want_height), "size", VIPS_SIZE_DOWN, "crop",
                                            VIPS_INTERESTING_ATTENTION, nullptr)
                     : vips_thumbnail_image(whole.get(), &out, static_cast<int>(want_width), "height", VIPS_MAX_COORD,
                                            "size", VIPS_SIZE_DOWN, nullptr);
  if (rc != 0) return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
  ImagePtr thumb(out);
  // Images without a profile (and CMYK, 16-bit or grey-plus-colour ones) still end in sRGB
  // or grey at 8 bits.
  const bool grey = vips_image_get_bands(thumb.get()) - (vips_image_hasalpha(thumb.get()) ? 1 : 0) < 3;
  out = nullptr;
  if (vips_colourspace(thumb.get(), &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
  }
  ImagePtr srgb(out);
  if (vips_image_get_format(srgb.get()) != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    if (vips_cast_uchar(srgb.get(), &out, nullptr) != 0) return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
    srgb.reset(out);
  }
  auto [clean, merr] = WithoutMetadata(srgb.get());
  if (merr) return {Image{}, merr};

  Format encoding = target.format;
  if (encoding == Format::kJPEG && vips_image_hasalpha(clean.get())) {
    // JPEG has no transparency: what shows through is white, as on most pages.
    out = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int flat = vips_flatten(clean.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (flat != 0) return {Image{}, Wrap(ErrDamaged, TakeLibraryError())};
    clean.reset(out);
  } else if (encoding != Format::kAVIF && encoding != Format::kWebP && encoding != Format::kJPEG) {
    encoding = vips_image_hasalpha(clean.get()) ? Format::kPNG : Format::kJPEG;
  }
  auto [bytes, eerr] = Encode(clean.get(), encoding);
  if (eerr) return {Image{}, eerr};
  if (target.crop_height == 0 && Showable(format, target) && source.size() <= bytes.size()) {
    return {Image{std::string(source), format, true, static_cast<int>(width), static_cast<int>(height)}, Error()};
  }
  return {Image{std::move(bytes), encoding, false, vips_image_get_width(clean.get()),
                vips_image_get_height(clean.get())},
          Error()};
}

}  // namespace platform::imaging
