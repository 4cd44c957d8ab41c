// The PNG encoder of the render job: 8-bit RGB flattened onto white, filter 0
// on every row, one IDAT chunk holding a zlib stream of stored deflate blocks.
// No compression library is involved; CRC-32 and Adler-32 are our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quillmark/core/io.hpp"
#include "quillmark/core/io_error.hpp"

namespace quillmark {

using ChunkType = std::array<std::uint8_t, 4>;

// Rows of RGBA pixels where they lie (4 bytes a pixel: red, green, blue,
// alpha, not premultiplied), top to bottom, `stride` bytes from the start of
// one row to the next; the encoder reads 4 × width bytes of each. Borrowed:
// the pixels must outlive the encoding.
struct RgbaRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  const std::uint8_t* pixels = nullptr;
};

// The PNG's length, known before a byte is encoded: 63 + R + 5 * ceil(R / 65535)
// with R = height * (1 + 3 * width). Fails with "row overflow", "image
// overflow", "invalid bitmap length" (a stride shorter than a row), or a
// positive-overflow conversion failure when the IDAT data would not fit a
// 32-bit length. A width or height of 0 is a broken precondition (the geometry
// check refuses it first) and ends the process as an internal failure.
[[nodiscard]] std::expected<std::uint64_t, IoError> png_length(const RgbaRows& image);

// Writes the PNG to `out` through one fixed buffer of a few hundred KiB,
// encoding row by row. Fails like `png_length` before writing anything; after
// that only a failing write ends it, leaving what was written.
[[nodiscard]] std::expected<void, IoError> write_png(ByteWriter& out, const RgbaRows& image);

// The whole PNG in memory, for tests and tools. `rgba` holds the rows without
// gaps; a length other than 4 * width * height fails with "invalid bitmap
// length".
[[nodiscard]] std::expected<Bytes, IoError> encode_png(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> rgba);

// PNG limits a chunk's length to 2^31 - 1 bytes, though it is stored in 32 bits.
inline constexpr std::size_t kPngChunkDataMax = 0x7FFF'FFFF;

// Appends one chunk: big-endian data length, type, data, CRC-32 of type and
// data. Data above kPngChunkDataMax bytes fails with a positive-overflow
// conversion failure and appends nothing.
[[nodiscard]] std::expected<void, IoError> chunk(Bytes& out, const ChunkType& type,
                                                 std::span<const std::uint8_t> data);

}  // namespace quillmark
