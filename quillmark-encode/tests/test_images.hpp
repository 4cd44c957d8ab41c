// Images to encode and independent decoders to read them back: libpng for
// PNG, libjpeg's decompressor for JPEG, libwebp's decoder for WebP.
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmark/encode/encode.hpp"

namespace quillmark::encode::testing {

// Packed 8-bit pixels, `channels` (1 or 3) a pixel.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 3;
  std::vector<std::uint8_t> bytes;

  [[nodiscard]] RgbRows rows() const { return {bytes.data(), std::size_t{width} * 3, width, height}; }
  bool operator==(const Image&) const = default;
};

// What a page looks like: white, with dark grey-edged strokes (grey only
// unless `tint`), and a few colours when tinted.
inline Image page_like(std::uint32_t width, std::uint32_t height, bool tint) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 255)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.bytes.data() + (std::size_t{y} * width + x) * 3;
      const std::uint32_t line = y % 16, column = x % 9;
      if (line >= 4 && line < 12 && column < 6) {
        const auto ink = static_cast<std::uint8_t>(column == 0 || column == 5 ? 160 : 20);
        p[0] = p[1] = p[2] = ink;
        if (tint && (x / 64) % 3 == 1) p[0] = 200;  // a coloured link
      }
    }
  }
  return image;
}

// Every pixel its own colour, nearly: RGB with no palette.
inline Image gradient(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.bytes.data() + (std::size_t{y} * width + x) * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x + 2 * y) / 3);
    }
  }
  return image;
}

// `colours` distinct colours in bands.
inline Image bands(std::uint32_t width, std::uint32_t height, std::uint32_t colours) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const auto c = static_cast<std::uint32_t>(i % colours);
    image.bytes[3 * i] = static_cast<std::uint8_t>(c);
    image.bytes[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
    image.bytes[3 * i + 2] = static_cast<std::uint8_t>(7 * c);
  }
  return image;
}

inline Image noise(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, 3, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::uint32_t state = 12345;
  for (auto& byte : image.bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

inline Image grey_of(const Image& image) {
  Image grey{image.width, image.height, 1, std::vector<std::uint8_t>(std::size_t{image.width} * image.height)};
  for (std::size_t i = 0; i < grey.bytes.size(); ++i) {
    grey.bytes[i] = luma(image.bytes[3 * i], image.bytes[3 * i + 1], image.bytes[3 * i + 2]);
  }
  return grey;
}

// Decodes to `channels` channels whatever the file's colour type.
inline std::optional<Image> decode_png(std::span<const std::uint8_t> png, unsigned channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  Image decoded{image.width, image.height, channels, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, decoded.bytes.data(), 0, nullptr) == 0) return std::nullopt;
  return decoded;
}

// IHDR's colour type byte.
inline int png_colour_type(std::span<const std::uint8_t> png) { return png.size() > 25 ? png[25] : -1; }

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> jpeg);
std::optional<Image> decode_webp(std::span<const std::uint8_t> webp);

// Peak signal-to-noise ratio in dB; infinity when equal.
inline double psnr(const Image& a, const Image& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) {
    const double d = static_cast<double>(a.bytes[i]) - static_cast<double>(b.bytes[i]);
    sum += d * d;
  }
  if (sum == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.bytes.size()) / sum);
}

}  // namespace quillmark::encode::testing
