// The PNG encoder of the render job: 8-bit RGB flattened onto white, filter 0
// on every row, one IDAT chunk holding a zlib stream of stored deflate blocks.
// No compression library is involved; CRC-32 and Adler-32 are our own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "quillmark/core/io.hpp"
#include "quillmark/core/io_error.hpp"

namespace quillmark {

using ChunkType = std::array<std::uint8_t, 4>;

// Encodes `rgba` (rows top to bottom, 4 bytes a pixel, red, green, blue,
// alpha, not premultiplied, no gap between rows) as a complete PNG of
// 63 + R + 5 * ceil(R / 65535) bytes, R = height * (1 + 3 * width).
// Fails with "row overflow", "image overflow" or "invalid bitmap length", or
// like `chunk` when the IDAT data would not fit a 32-bit length.
// A width or height of 0 is a broken precondition (the geometry check refuses
// it first) and ends the process as an internal failure.
[[nodiscard]] std::expected<Bytes, IoError> encode_png(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> rgba);

// Appends one chunk: big-endian data length, type, data, CRC-32 of type and
// data. Data above 4294967295 bytes fails with a positive-overflow conversion
// failure and appends nothing.
[[nodiscard]] std::expected<void, IoError> chunk(Bytes& out, const ChunkType& type,
                                                 std::span<const std::uint8_t> data);

// The CRC-32 of PNG and ISO 3309 (reflected polynomial 0xEDB88320), computed
// bit by bit without a lookup table.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Adler-32 of zlib, continued from `running` (1 for a fresh sum).
[[nodiscard]] std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t running = 1) noexcept;

}  // namespace quillmark
