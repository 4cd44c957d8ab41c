/*
 * Carries two sums through the input in bounded runs, then packs them into one word.
 */
#include <algorithm>

#include "checksum_kernels.hpp"

namespace quillmark::png {

std::uint32_t adler32_reference(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  using detail::kAdlerModulus;
  std::uint32_t s1 = running & 0xFFFF;
  std::uint32_t s2 = running >> 16;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), detail::kAdlerRun);
    for (const std::uint8_t b : bytes.first(n)) {
      // From `running` 1, a single byte 97 makes both sums 98, returned as 0x00620062.
      s1 += b;
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    bytes = bytes.subspan(n);
  }
  return (s2 << 16) | s1;
}

}  // namespace quillmark::png
