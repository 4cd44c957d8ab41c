/*
 * Turns a PNG of one fixed layout back into packed RGB rows without a general inflater. The header
 * fields, the exact length and the CRCs are checked first; then one pass over the stored deflate
 * blocks drops each row's filter byte, copies the pixels and sums the Adler-32. The read helpers
 * do no bounds checks, so the size tests must stay ahead of the reads that rely on them. A
 * mismatch or a failed pixel allocation comes back as a message.
 */
#include <algorithm>
#include <cstring>

#include "quillmark/contract/page_worker_contract.hpp"
#include "quillmark/encode/encode.hpp"
#include "quillmark/png/checksums.hpp"

namespace quillmark::encode {
namespace {

constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
// IDAT starts at 33: 8 signature bytes, then IHDR's length (4), type (4), data (13) and CRC (4).
// kBlock is the most a stored block's 16-bit length can hold.
constexpr std::size_t kIhdrAt = 8, kIdatAt = 33, kIendLength = 12, kBlock = 65535;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         std::uint32_t{bytes[at + 3]};
}

bool same(std::span<const std::uint8_t> bytes, std::size_t at, std::span<const std::uint8_t> expected) noexcept {
  return std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool same(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view expected) noexcept {
  return std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The chunk at `at` carries the CRC-32 of its type and data.
bool crc_holds(std::span<const std::uint8_t> png, std::size_t at) noexcept {
  // The length comes from the file, so the caller must have checked it. For IHDR at 8 with length
  // 13, the sum covers bytes 12 to 28 and the CRC is read at 29.
  const std::uint32_t length = u32_at(png, at);
  return png::crc32(png.subspan(at + 4, 4 + std::size_t{length})) == u32_at(png, at + 8 + length);
}

std::expected<Pixels, std::string> pixels_of(std::span<const std::uint8_t> png) {
  using std::unexpected;
  // At least 57 bytes (33 + 8 + 4 + 12), so the fixed-offset reads through IDAT's type stay in
  // range.
  if (png.size() < kIdatAt + 8 + 4 + kIendLength || !same(png, 0, kSignature)) {
    return unexpected("not a PNG: no signature");
  }
  if (u32_at(png, kIhdrAt) != 13 || !same(png, kIhdrAt + 4, "IHDR")) return unexpected("not a PNG starting with IHDR");
  const std::uint32_t width = u32_at(png, kIhdrAt + 8);
  const std::uint32_t height = u32_at(png, kIhdrAt + 12);
  if (width == 0 || height == 0) return unexpected("the PNG has an empty side");
  // Bit depth 8, colour type 2 (RGB), compression, filter and interlace 0.
  static constexpr std::uint8_t kFormat[] = {8, 2, 0, 0, 0};
  if (!same(png, kIhdrAt + 16, kFormat)) return unexpected("the PNG is not 8-bit RGB without interlacing");
  // Every pixel takes three bytes of the file, which bounds the size before
  // the exact length is worked out without overflow.
  if (std::uint64_t{width} * height > png.size() / 3) return unexpected("the PNG is shorter than its size needs");
  if (contract::png_bytes(width, height) != png.size()) {
    return unexpected("the PNG's length is not the worker's for " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels");
  }
  const std::size_t stream_length = png.size() - kIdatAt - 12 - kIendLength;
  if (u32_at(png, kIdatAt) != stream_length || !same(png, kIdatAt + 4, "IDAT")) {
    return unexpected("the PNG's second chunk is not one IDAT holding all the image data");
  }
  if (!same(png, png.size() - kIendLength, kIend)) return unexpected("the PNG does not end with IEND");
  if (!crc_holds(png, kIhdrAt) || !crc_holds(png, kIdatAt)) return unexpected("a chunk's CRC-32 is wrong");

  const auto stream = png.subspan(kIdatAt + 8, stream_length);
  static constexpr std::uint8_t kZlibHeader[] = {0x78, 0x01};
  if (!same(stream, 0, kZlibHeader)) return unexpected("the image data is not the worker's zlib stream");

  const std::size_t row = 3 * std::size_t{width};
  // One filter byte leads each row. For 100 x 300 pixels, row is 300 and filtered is 301 * 300 =
  // 90300, stored as blocks of 65535 and 24765 bytes.
  const std::size_t filtered = (row + 1) * height;
  // Left uninitialised, since the loop below writes all row * height bytes before pixels is
  // returned.
  Pixels pixels{width, height, row, std::make_unique_for_overwrite<std::uint8_t[]>(row * height)};
  std::uint8_t* out = pixels.bytes.get();
  std::uint32_t adler = 1;
  std::size_t at = 2;         // in the stream
  std::size_t done = 0;       // filtered bytes before this block
  std::size_t in_row = 0;     // position in the filtered row; 0 is its filter byte
  // The length matched, so every block fits the stream; the headers and the
  // filter bytes remain to be checked.
  while (done < filtered) {
    const std::size_t length = std::min(kBlock, filtered - done);
    const bool last = done + length == filtered;
    // Little-endian, unlike the fields u32_at reads.
    const std::uint16_t len = static_cast<std::uint16_t>(stream[at + 1] | stream[at + 2] << 8);
    const std::uint16_t nlen = static_cast<std::uint16_t>(stream[at + 3] | stream[at + 4] << 8);
    // The first byte is 1 for the final stored block and 0 before it. ~len is computed as an int,
    // so it is cut back to 16 bits: 0x60BD gives 0x9F42.
    if (stream[at] != (last ? 1 : 0) || len != length || nlen != static_cast<std::uint16_t>(~len)) {
      return unexpected("the image data is not in the worker's stored blocks");
    }
    const auto data = stream.subspan(at + 5, length);
    // The checksum covers the filter bytes too, but not the block headers.
    adler = png::adler32_update(adler, data);
    for (std::size_t i = 0; i < length;) {
      if (in_row == 0) {
        if (data[i] != 0) return unexpected("a row's filter is not 0");
        ++i;
        in_row = 1;
        continue;
      }
      // A block can end inside a row, so in_row carries over to the next. With 100 x 300 pixels
      // the first block ends 218 bytes into a filtered row, and the second starts with its
      // remaining 83.
      const std::size_t n = std::min(length - i, row + 1 - in_row);
      std::memcpy(out, data.data() + i, n);
      out += n;
      i += n;
      in_row += n;
      if (in_row == row + 1) in_row = 0;
    }
    done += length;
    at += 5 + length;
  }
  // at is now just past the last block, where zlib stores the checksum big-endian.
  if (u32_at(stream, at) != adler) return unexpected("the image data's Adler-32 is wrong");
  return pixels;
}

}  // namespace

std::expected<Pixels, std::string> pixels_from_worker_png(std::span<const std::uint8_t> png) {
  try {
    return pixels_of(png);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory for the pixels");
  }
}

}  // namespace quillmark::encode
