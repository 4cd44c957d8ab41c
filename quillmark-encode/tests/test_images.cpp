/*
 * Reads encoded JPEG and WebP back into packed pixels for the tests. A format left out of the
 * build gets a stub that returns nullopt, so the tests link either way. A fatal libjpeg error
 * jumps out of the library back into decode_into, which cleans up and reports false, and
 * decode_jpeg turns that into nullopt.
 */
#include "test_images.hpp"

// jpeglib.h uses size_t and FILE without including their headers.
#include <cstddef>
#include <cstdio>
#if QUILLMARK_ENCODE_JPEG
#include <jpeglib.h>
#endif
#if QUILLMARK_ENCODE_WEBP
#include <webp/decode.h>
#endif

#include <csetjmp>
#include <cstring>

namespace quillmark::encode::testing {
#if QUILLMARK_ENCODE_JPEG
namespace {

// base must stay the first member: libjpeg hands back a pointer to it, which jpeg_error_jump casts
// to the whole struct.
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return to it, hence the jump.
extern "C" void jpeg_error_jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

// Plain data only in this frame: libjpeg's errors longjmp into it.
bool decode_into(std::span<const std::uint8_t> jpeg, Image& image) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  // Zeroed so that jpeg_destroy_decompress finds null pointers if an error strikes before the
  // create call has finished.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpeg_error_jump;
  // Set before the first libjpeg call that can fail, or the jump would have no valid target.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  image.channels = static_cast<unsigned>(cinfo.output_components);
  image.bytes.resize(std::size_t{image.width} * image.height * image.channels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.bytes.data() + std::size_t{cinfo.output_scanline} * image.width * image.channels;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> jpeg) {
  Image image;
  if (!decode_into(jpeg, image)) return std::nullopt;
  return image;
}

#else
std::optional<Image> decode_jpeg(std::span<const std::uint8_t>) { return std::nullopt; }
#endif

#if QUILLMARK_ENCODE_WEBP
std::optional<Image> decode_webp(std::span<const std::uint8_t> webp) {
  int width = 0, height = 0;
  std::uint8_t* rgb = WebPDecodeRGB(webp.data(), webp.size(), &width, &height);
  if (rgb == nullptr) return std::nullopt;
  Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3,
              std::vector<std::uint8_t>(rgb, rgb + std::size_t(width) * std::size_t(height) * 3)};
  // libwebp allocated this buffer, so its own function frees it, once the pixels are copied.
  WebPFree(rgb);
  return image;
}
#else
std::optional<Image> decode_webp(std::span<const std::uint8_t>) { return std::nullopt; }
#endif

}  // namespace quillmark::encode::testing
