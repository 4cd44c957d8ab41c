/*
 * Checks an image and its options, then hands them to the encoder compiled in for the format.
 * encode() wraps encode_checked(), which refuses bad input before anything reads a pixel, makes
 * the grey copy if asked and picks the encoder. The encoders can thus rely on a non-empty image,
 * rows that fit their stride and a bounded pixel count. Failures leave as values whose message
 * starts with the format's name.
 */
#include "quillmark/encode/encode.hpp"

#include "encoders.hpp"

namespace quillmark::encode {

std::string_view format_name(Format format) noexcept {
  switch (format) {
    case Format::png: return "png";
    case Format::jpeg: return "jpeg";
    case Format::webp: return "webp";
  }
  // Reached only by a value cast from outside the enumerators, which the enum's fixed underlying
  // type can hold.
  return "unknown";
}

std::string_view file_extension(Format format) noexcept {
  return format == Format::jpeg ? "jpg" : format_name(format);
}

bool built_in(Format format) noexcept {
  switch (format) {
    // These macros must be defined as numbers even for a format left out: #if would read a missing
    // one as 0, but here it would not compile.
    case Format::png: return QUILLMARK_ENCODE_PNG != 0;
    case Format::jpeg: return QUILLMARK_ENCODE_JPEG != 0;
    case Format::webp: return QUILLMARK_ENCODE_WEBP != 0;
  }
  return false;
}

namespace detail {

// Quality 0 for JPEG, for example, reads "jpeg: quality 0 is not 1 to 100".
EncodeFailure failure(EncodeFailure::Kind kind, Format format, std::string_view what) {
  return EncodeFailure{kind, format, std::string(format_name(format)) + ": " + std::string(what)};
}

GrayImage to_gray(const RgbRows& image) {
  GrayImage gray{image.width, image.height, std::vector<std::uint8_t>(std::size_t{image.width} * image.height)};
  std::uint8_t* out = gray.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Each row starts afresh from the stride, so padding is skipped while the output stays packed:
    // with width 2 and stride 8, row 1 is read from byte 8 and bytes 6 and 7 are never touched.
    const std::uint8_t* in = image.pixels + std::size_t{y} * image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x, in += 3) *out++ = luma(in[0], in[1], in[2]);
  }
  return gray;
}

}  // namespace detail

namespace {

// The limit itself is allowed: 32768 x 32768 passes, 32768 x 32769 does not.
constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 30;

std::expected<std::vector<std::uint8_t>, EncodeFailure> encode_checked(const RgbRows& image,
                                                                     const EncodeOptions& options) {
  using detail::failure;
  using Kind = EncodeFailure::Kind;
  const Format format = options.format;
  if (!built_in(format)) return std::unexpected(failure(Kind::not_built_in, format, "not built into this library"));
  if (image.pixels == nullptr || image.width == 0 || image.height == 0) {
    return std::unexpected(failure(Kind::bad_image, format, "no pixels"));
  }
  // Dividing the stride avoids 3 * width, which could wrap in 32 bits. For width 3, stride 8 gives
  // 2 and is refused, while 9 gives 3 and passes.
  if (image.stride / 3 < image.width) return std::unexpected(failure(Kind::bad_image, format, "stride shorter than a row"));
  // Far above any page (the workers stop at 12,000,000), and low enough that
  // no size computed from it overflows.
  if (std::uint64_t{image.width} * image.height > kMostPixels) {
    return std::unexpected(failure(Kind::bad_image, format, "over 2^30 pixels"));
  }
  // PNG and lossless WebP ignore quality, so an out-of-range value is no error for them.
  const bool lossy = format == Format::jpeg || (format == Format::webp && !options.lossless);
  if (lossy && (options.quality < 1 || options.quality > 100)) {
    return std::unexpected(failure(Kind::bad_options, format, "quality " + std::to_string(options.quality) + " is not 1 to 100"));
  }
  detail::GrayImage gray;
  // Must follow the checks, as it reads every pixel and allocates a byte for each. The copy lives
  // in this frame, so the pointer passed on is good only until the encoder returns.
  if (options.gray) gray = detail::to_gray(image);
  [[maybe_unused]] const detail::GrayImage* grey = options.gray ? &gray : nullptr;  // unused without encoders
  // The cases hang on the same macros as built_in(), so a format without a case has already been
  // turned away above.
  switch (format) {
#if QUILLMARK_ENCODE_PNG
    case Format::png: return detail::encode_png(image, grey, options.effort);
#endif
#if QUILLMARK_ENCODE_JPEG
    case Format::jpeg: return detail::encode_jpeg(image, grey, options.quality, options.effort);
#endif
#if QUILLMARK_ENCODE_WEBP
    case Format::webp: return detail::encode_webp(image, grey, options.quality, options.lossless);
#endif
    default: break;
  }
  return std::unexpected(failure(Kind::not_built_in, format, "not built into this library"));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, EncodeFailure> encode(const RgbRows& image, const EncodeOptions& options) {
  try {
    return encode_checked(image, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::failure(EncodeFailure::Kind::library, options.format, "out of memory"));
  }
}

}  // namespace quillmark::encode
