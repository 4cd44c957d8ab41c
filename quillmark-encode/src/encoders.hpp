// The encoders behind encode(), one file each; a format the build lacks has
// no file and answers "not built in".
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "quillmark/encode/encode.hpp"

namespace quillmark::encode::detail {

using Encoded = std::expected<std::vector<std::uint8_t>, EncodeFailure>;

// One 8-bit channel per pixel, packed.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

[[nodiscard]] GrayImage to_gray(const RgbRows& image);

[[nodiscard]] EncodeFailure failure(EncodeFailure::Kind kind, Format format, std::string_view what);

// `gray` is null for colour; then `image` is used.
[[nodiscard]] Encoded encode_png(const RgbRows& image, const GrayImage* gray, Effort effort);

// What each Effort means, open here for measuring other settings.
enum class PngFilter : std::uint8_t { none, sub, up, paeth, adaptive };
struct PngSettings {
  int level;             // libdeflate's, 1 to 12
  PngFilter filter;      // for grey and RGB rows
  PngFilter palette_filter;
};
[[nodiscard]] PngSettings png_settings(Effort effort) noexcept;
[[nodiscard]] Encoded encode_png_with(const RgbRows& image, const GrayImage* gray, const PngSettings& settings);
[[nodiscard]] Encoded encode_jpeg(const RgbRows& image, const GrayImage* gray, int quality, Effort effort);
[[nodiscard]] Encoded encode_webp(const RgbRows& image, const GrayImage* gray, int quality, bool lossless);

}  // namespace quillmark::encode::detail
