// Adler-32 with Advanced SIMD (NEON), 32 bytes a step. Every arm64 CPU has it.
#include <arm_neon.h>

#include <algorithm>

#include "checksum_kernels.hpp"

namespace quillmark::png::detail {
namespace {

constexpr std::size_t kBlock = 32;
// Each 16-bit column sum takes at most kRun / kBlock = 173 bytes of 255.
constexpr std::size_t kRun = kAdlerRun / kBlock * kBlock;

// Byte i of a block is added into s2 once for itself and each byte after it
// in the block: 32 - i times.
constexpr std::uint16_t kWeights[kBlock] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                            16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

}  // namespace

std::uint32_t adler32_neon(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t s1 = running & 0xFFFF;
  std::uint32_t s2 = running >> 16;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= kBlock) {
    const std::size_t run = std::min(n, kRun) / kBlock * kBlock;
    n -= run;
    s2 += s1 * static_cast<std::uint32_t>(run);
    uint32x4_t sums = vdupq_n_u32(0);     // s1 of the blocks so far, in lanes
    uint32x4_t earlier = vdupq_n_u32(0);  // those sums added once per block
    // The bytes at each of the 32 places of a block, summed over the run.
    uint16x8_t column[4] = {vdupq_n_u16(0), vdupq_n_u16(0), vdupq_n_u16(0), vdupq_n_u16(0)};
    for (const std::uint8_t* end = p + run; p != end; p += kBlock) {
      const uint8x16_t a = vld1q_u8(p);
      const uint8x16_t b = vld1q_u8(p + 16);
      earlier = vaddq_u32(earlier, sums);
      sums = vpadalq_u16(sums, vpadalq_u8(vpaddlq_u8(a), b));
      column[0] = vaddw_u8(column[0], vget_low_u8(a));
      column[1] = vaddw_high_u8(column[1], a);
      column[2] = vaddw_u8(column[2], vget_low_u8(b));
      column[3] = vaddw_high_u8(column[3], b);
    }
    uint32x4_t weighted = vdupq_n_u32(0);
    for (int c = 0; c < 4; ++c) {
      const uint16x8_t w = vld1q_u16(kWeights + 8 * c);
      weighted = vmlal_u16(weighted, vget_low_u16(column[c]), vget_low_u16(w));
      weighted = vmlal_high_u16(weighted, column[c], w);
    }
    s1 += vaddvq_u32(sums);
    s2 += vaddvq_u32(earlier) * std::uint32_t{kBlock} + vaddvq_u32(weighted);
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
  }
  for (; n > 0; --n) {
    s1 += *p++;
    s2 += s1;
  }
  return ((s2 % kAdlerModulus) << 16) | (s1 % kAdlerModulus);
}

}  // namespace quillmark::png::detail
