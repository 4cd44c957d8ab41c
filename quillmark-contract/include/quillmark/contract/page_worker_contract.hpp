// What quillmark-page-worker promises its parent: the limits, the exit
// statuses and the header's member names. Both sides include this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmark::contract {

// Longest PDF accepted on standard input; one byte more is read to tell.
inline constexpr std::uint64_t kSourceLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kSourceReadCap = kSourceLimit + 1;

// Longest header line, without its newline.
inline constexpr std::size_t kHeaderLimit = 2048;

// Most pixels a rendered page may have.
inline constexpr std::uint64_t kPixelLimit = 12'000'000;

// The exit statuses; standard output is to be trusted only with kSuccess.
inline constexpr int kSuccess = 0;
inline constexpr int kJobFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kInternalFailure = 101;

// Member names of the header, in the order they are written.
namespace field {
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kSourceHash = "source_hash";
inline constexpr std::string_view kPhysical = "physical";
inline constexpr std::string_view kGeometry = "geometry";
inline constexpr std::string_view kMediaWidth = "media_width";
inline constexpr std::string_view kMediaHeight = "media_height";
inline constexpr std::string_view kCrop = "crop";
inline constexpr std::string_view kCropX = "x";
inline constexpr std::string_view kCropY = "y";
inline constexpr std::string_view kCropWidth = "width";
inline constexpr std::string_view kCropHeight = "height";
inline constexpr std::string_view kRotationDegrees = "rotation_degrees";
inline constexpr std::string_view kPixelWidth = "pixel_width";
inline constexpr std::string_view kPixelHeight = "pixel_height";
inline constexpr std::string_view kPngBytes = "png_bytes";
}  // namespace field
inline constexpr std::uint32_t kHeaderVersion = 1;

// Bytes of the PNG of a width × height image: signature, IHDR, one IDAT of
// stored deflate blocks (5 bytes of block header per 65535 bytes of rows),
// IEND: 63 + R + 5 × ceil(R / 65535), where R = height × (1 + 3 × width) is
// the filtered image data. Both sides are at least 1.
[[nodiscard]] constexpr std::uint64_t png_bytes(std::uint64_t width, std::uint64_t height) noexcept {
  const std::uint64_t rows = height * (1 + 3 * width);
  return 63 + rows + 5 * ((rows + 65534) / 65535);
}
static_assert(png_bytes(1, 1) == 63 + 4 + 5);
static_assert(png_bytes(1, kPixelLimit) == 63 + 48'000'000 + 5 * 733);

// The longest answer: the longest header, its newline, and the largest PNG
// within the pixel limit (a one-pixel-wide column has the most row bytes).
inline constexpr std::uint64_t kLongestAnswer = kHeaderLimit + 1 + png_bytes(1, kPixelLimit);

}  // namespace quillmark::contract
