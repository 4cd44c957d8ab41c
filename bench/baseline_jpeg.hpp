// A small baseline JPEG encoder for the benchmark PDFs' DCT images, so that
// they need no JPEG library: 8-bit, one or three components (grey, or RGB
// stored as YCbCr), no subsampling, the example quantisation tables of the
// JPEG standard scaled to a quality, and Huffman tables fitted to the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillmark::bench {

// `samples` holds the rows top to bottom, `colours` (1 or 3) bytes a pixel.
// Returns the JFIF bytes, ready for a DCTDecode stream.
[[nodiscard]] std::string encode_baseline_jpeg(std::uint32_t width, std::uint32_t height, std::size_t colours,
                                               std::span<const std::uint8_t> samples, int quality);

}  // namespace quillmark::bench
