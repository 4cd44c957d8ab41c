// The long half of a page answer's check, done as the PNG's bytes arrive,
// each piece while it is still in the cache: the IDAT's CRC-32, the filter
// byte at every row's start and the rows' Adler-32. Checked once all came:
// the stored blocks' headers and the checksums' own bytes, read from the
// whole PNG. The size is the PNG's own (its IHDR); the answer check holds it
// to the header's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmark::client {

class StoredPngCheck {
 public:
  // For a PNG of `length` bytes.
  explicit StoredPngCheck(std::size_t length) noexcept : length_(length) {}

  // The PNG's next bytes, in order.
  void add(std::string_view piece) noexcept;

  // Whether all the bytes came and their image data (one IDAT after IHDR)
  // is what the worker's encoder writes: zlib header 78 01, stored blocks of
  // 65535 bytes but the last, which alone is final, filter 0 at the start of
  // every row, and both checksums right. `png` is the bytes added, whole;
  // only the few checked at the end are read again. The PNG's own layout
  // (signature, IHDR's fields, lengths, IEND) is the caller's.
  [[nodiscard]] bool holds(std::string_view png) const noexcept;

 private:
  void start_image_data() noexcept;
  void add_image_data(std::size_t at, std::string_view piece) noexcept;

  std::size_t length_;
  std::size_t added_ = 0;
  std::array<std::uint8_t, 41> head_{};  // up to the IDAT's data: its size comes from here
  bool fits_ = false;                    // the length is the stored PNG's for the IHDR's size
  std::size_t row_ = 0;                  // filter byte and pixels
  std::size_t filtered_ = 0;             // all rows
  std::uint32_t crc_ = 0;                // of the IDAT's type and data so far
  std::uint32_t adler_ = 1;              // of the rows so far
  bool rows_start_with_zero_ = true;
};

}  // namespace quillmark::client
