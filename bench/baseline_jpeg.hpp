// JPEG images for the benchmark PDFs' DCTDecode streams, made with libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillmark::bench {

// `samples` holds the rows top to bottom, `colours` (1 or 3) bytes a pixel.
// Returns baseline JFIF bytes at the given quality.
[[nodiscard]] std::string encode_baseline_jpeg(std::uint32_t width, std::uint32_t height, std::size_t colours,
                                               std::span<const std::uint8_t> samples, int quality);

}  // namespace quillmark::bench
