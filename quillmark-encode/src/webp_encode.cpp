// WebP through libwebp, lossy or lossless, with its memory writer.
#include <webp/encode.h>

#include "encoders.hpp"

namespace quillmark::encode::detail {
namespace {

using Kind = EncodeFailure::Kind;

// libwebp's speed/size trade-offs: method 0 (fast) to 6, its default 4;
// lossless presets 0 to 9, of which 2 is a fast one.
constexpr int kLossyMethod = 4;
constexpr int kLosslessLevel = 2;

// Frees the picture's pixel buffers on each return path of encode_webp. Copying is deleted because
// two copies of the struct would hold the same buffers and free them twice.
struct Picture {
  WebPPicture picture;
  Picture() { WebPPictureInit(&picture); }
  ~Picture() { WebPPictureFree(&picture); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
};

// Owns the output buffer that WebPMemoryWrite grows; a copy would clear the same buffer twice.
struct MemoryWriter {
  WebPMemoryWriter writer;
  MemoryWriter() { WebPMemoryWriterInit(&writer); }
  ~MemoryWriter() { WebPMemoryWriterClear(&writer); }
  MemoryWriter(const MemoryWriter&) = delete;
  MemoryWriter& operator=(const MemoryWriter&) = delete;
};

const char* reason(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "a side is over 16383 pixels";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the image data overflows a partition";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be over 4 GiB";
    default: return "encoding failed";
  }
}

}  // namespace

Encoded encode_webp(const RgbRows& image, const GrayImage* gray, int quality, bool lossless) {
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
    return std::unexpected(failure(Kind::bad_image, Format::webp, "a side is over 16383 pixels"));
  }
  WebPConfig config;
  if (lossless) {
    // The lossless preset changes just a few fields, so WebPConfigInit must fill in the rest
    // first.
    if (WebPConfigInit(&config) == 0 || WebPConfigLosslessPreset(&config, kLosslessLevel) == 0) {
      return std::unexpected(failure(Kind::library, Format::webp, "libwebp's version does not match its header"));
    }
    config.exact = 1;
  } else {
    if (WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality)) == 0) {
      return std::unexpected(failure(Kind::library, Format::webp, "libwebp's version does not match its header"));
    }
    // Set after the preset, which fills in the whole config and would overwrite it.
    config.method = kLossyMethod;
  }
  Picture picture;
  // Must be set before the import: it decides whether libwebp stores ARGB or converts to YUV, and
  // YUV with its halved chroma would not give the exact pixels back.
  picture.picture.use_argb = lossless ? 1 : 0;
  picture.picture.width = static_cast<int>(image.width);
  picture.picture.height = static_cast<int>(image.height);
  // WebP has no grey pixels: grey goes in as RGB with three equal channels.
  std::vector<std::uint8_t> grey_rgb;
  const std::uint8_t* rgb = image.pixels;
  std::size_t stride = image.stride;
  // The size still comes from image, so gray must hold width x height values in packed rows.
  if (gray != nullptr) {
    grey_rgb.resize(gray->pixels.size() * 3);
    for (std::size_t i = 0; i < gray->pixels.size(); ++i) {
      grey_rgb[3 * i] = grey_rgb[3 * i + 1] = grey_rgb[3 * i + 2] = gray->pixels[i];
    }
    rgb = grey_rgb.data();
    // The tripled rows are packed, so the caller's stride no longer applies: 100 pixels take 300
    // bytes.
    stride = 3 * std::size_t{image.width};
  }
  // libwebp takes the stride as an int, so the cast below would cut a larger one.
  if (stride > 0x7FFFFFFF) return std::unexpected(failure(Kind::bad_image, Format::webp, "stride too large"));
  if (WebPPictureImportRGB(&picture.picture, rgb, static_cast<int>(stride)) == 0) {
    return std::unexpected(failure(Kind::library, Format::webp, reason(picture.picture.error_code)));
  }
  MemoryWriter writer;
  // WebPMemoryWrite finds its buffer through custom_ptr, so the writer must live until WebPEncode
  // returns.
  picture.picture.writer = WebPMemoryWrite;
  picture.picture.custom_ptr = &writer.writer;
  if (WebPEncode(&config, &picture.picture) == 0) {
    return std::unexpected(failure(Kind::library, Format::webp, reason(picture.picture.error_code)));
  }
  // Copied out here, since the writer's destructor frees mem.
  return std::vector<std::uint8_t>(writer.writer.mem, writer.writer.mem + writer.writer.size);
}

}  // namespace quillmark::encode::detail
