// Adler-32 with SSSE3, 16 bytes a step. Built with -mssse3.
#include <immintrin.h>

#include <algorithm>

#include "checksum_kernels.hpp"

namespace quillmark::png::detail {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kRun = kAdlerRun / kBlock * kBlock;

inline std::uint32_t sum_lanes(__m128i x) noexcept {
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

std::uint32_t adler32_ssse3(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t s1 = running & 0xFFFF;
  std::uint32_t s2 = running >> 16;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Byte i of a block is added into s2 once for itself and each byte after it
  // in the block: 16 - i times.
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  while (n >= kBlock) {
    const std::size_t run = std::min(n, kRun) / kBlock * kBlock;
    n -= run;
    s2 += s1 * static_cast<std::uint32_t>(run);
    __m128i sums = _mm_setzero_si128();      // s1 of the blocks so far, in lanes
    __m128i earlier = _mm_setzero_si128();   // those sums added once per block
    __m128i weighted = _mm_setzero_si128();  // s2 within each block
    for (const std::uint8_t* end = p + run; p != end; p += kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      earlier = _mm_add_epi32(earlier, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(block, _mm_setzero_si128()));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(block, weights), ones));
    }
    s1 += sum_lanes(sums);
    s2 += sum_lanes(earlier) * std::uint32_t{kBlock} + sum_lanes(weighted);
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
