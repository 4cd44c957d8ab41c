// CRC-32 with the ARMv8 CRC32 instructions, which compute this very
// (reflected 0x04C11DB7) polynomial. Built with -mcpu=generic+crc.
#include <arm_acle.h>

#include <cstring>

#include "checksum_kernels.hpp"

namespace quillmark::png::detail {

std::uint32_t crc32_armv8(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t crc = ~running;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    crc = __crc32d(crc, word);
  }
  for (; n > 0; --n) crc = __crc32b(crc, *p++);
  return ~crc;
}

}  // namespace quillmark::png::detail
