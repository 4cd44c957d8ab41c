/*
 * Computes CRC-32 bit by bit, without tables.
 */
#include "checksum_kernels.hpp"

namespace quillmark::png {

std::uint32_t crc32_reference(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  constexpr std::uint32_t kPolynomial = 0xEDB88320;
  // Undoes the inversion of the previous return, so calls can be chained; 0 starts afresh.
  std::uint32_t crc = ~running;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace quillmark::png
