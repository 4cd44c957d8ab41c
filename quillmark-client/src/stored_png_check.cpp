#include "stored_png_check.hpp"

#include <algorithm>
#include <span>

#include "quillmark/png/checksums.hpp"

namespace quillmark::client {
namespace {

// Offsets in the PNG: IHDR's width and height, the IDAT's type, its data.
constexpr std::size_t kWidth = 16, kHeight = 20, kIdatType = 37, kIdatData = 41;
// After the IDAT's data: its CRC, then IEND.
constexpr std::size_t kTail = 4 + 12;
// In the IDAT's data: the zlib header, then blocks of a 5-byte header and
// at most 65535 bytes of rows.
constexpr std::size_t kZlibHeader = 2, kBlockHead = 5, kBlock = 65535;

std::uint32_t big_endian(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t block_count(std::size_t filtered) noexcept { return std::max<std::size_t>(1, (filtered + kBlock - 1) / kBlock); }

}  // namespace

void StoredPngCheck::add(std::string_view piece) noexcept {
  const std::size_t at = added_;
  added_ += piece.size();
  if (at < kIdatData) {
    const std::size_t into_head = std::min(piece.size(), kIdatData - at);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(piece.data()), into_head, head_.begin() + at);
    if (at + into_head == kIdatData) start_image_data();
    piece.remove_prefix(into_head);
  }
  if (fits_ && !piece.empty()) add_image_data(std::max(at, kIdatData), piece);
}

void StoredPngCheck::start_image_data() noexcept {
  const std::uint64_t width = big_endian(&head_[kWidth]);
  const std::uint64_t height = big_endian(&head_[kHeight]);
  // Bounded so that nothing below overflows: a worker's page is far smaller.
  if (width == 0 || height == 0 || width > (1u << 30) || height > (1u << 30)) return;
  row_ = 1 + 3 * width;
  if (row_ * height > length_) return;
  filtered_ = row_ * height;
  fits_ = length_ == kIdatData + kZlibHeader + block_count(filtered_) * kBlockHead + filtered_ + 4 + kTail;
  crc_ = png::crc32(std::span(head_).subspan(kIdatType, 4));
}

// `piece` lies at `at` in the PNG, at or after the IDAT's data.
void StoredPngCheck::add_image_data(std::size_t at, std::string_view piece) noexcept {
  const std::size_t data_end = length_ - kTail;
  if (at >= data_end) return;
  piece = piece.substr(0, data_end - at);
  crc_ = png::crc32_update(crc_, bytes_of(piece));
  // The rows within each block the piece reaches.
  std::size_t stream = at - kIdatData;  // offset in the zlib stream
  while (!piece.empty()) {
    const std::size_t taken = [&]() -> std::size_t {
      if (stream < kZlibHeader) return kZlibHeader - stream;
      const std::size_t block = (stream - kZlibHeader) / (kBlockHead + kBlock);
      const std::size_t in_block = (stream - kZlibHeader) % (kBlockHead + kBlock);
      if (in_block < kBlockHead) return kBlockHead - in_block;
      const std::size_t first = block * kBlock + (in_block - kBlockHead);  // of the rows' bytes
      if (first >= filtered_) return piece.size();                          // the Adler-32's own bytes
      const std::size_t rows = std::min({piece.size(), kBlock - (in_block - kBlockHead), filtered_ - first});
      adler_ = png::adler32_update(adler_, bytes_of(piece.substr(0, rows)));
      for (std::size_t start = (first + row_ - 1) / row_ * row_; start < first + rows; start += row_) {
        if (piece[start - first] != 0) rows_start_with_zero_ = false;
      }
      return rows;
    }();
    const std::size_t step = std::min(taken, piece.size());
    piece.remove_prefix(step);
    stream += step;
  }
}

bool StoredPngCheck::holds(std::string_view png) const noexcept {
  if (!fits_ || !rows_start_with_zero_ || added_ != length_ || png.size() != length_) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
  const std::size_t data_end = length_ - kTail;
  if (big_endian(bytes + data_end) != crc_) return false;
  const std::uint8_t* stream = bytes + kIdatData;
  if (stream[0] != 0x78 || stream[1] != 0x01) return false;
  const std::size_t blocks = block_count(filtered_);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint8_t* head = stream + kZlibHeader + k * (kBlockHead + kBlock);
    const std::size_t length = k + 1 < blocks ? kBlock : filtered_ - k * kBlock;
    const auto len = static_cast<std::uint16_t>(head[1] | head[2] << 8);
    const auto nlen = static_cast<std::uint16_t>(head[3] | head[4] << 8);
    if (head[0] != (k + 1 == blocks ? 1 : 0) || len != length || nlen != static_cast<std::uint16_t>(~len)) {
      return false;
    }
  }
  return big_endian(bytes + data_end - 4) == adler_;
}

}  // namespace quillmark::client
