// Adler-32 with AVX2, 32 bytes a step. Built with -mavx2.
#include <immintrin.h>

#include <algorithm>

#include "checksum_kernels.hpp"

namespace quillmark::png::detail {
namespace {

constexpr std::size_t kBlock = 32;
constexpr std::size_t kRun = kAdlerRun / kBlock * kBlock;

inline std::uint32_t sum_lanes(__m256i v) noexcept {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

std::uint32_t adler32_avx2(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t s1 = running & 0xFFFF;
  std::uint32_t s2 = running >> 16;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Byte i of a block is added into s2 once for itself and each byte after it
  // in the block: 32 - i times.
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (n >= kBlock) {
    const std::size_t run = std::min(n, kRun) / kBlock * kBlock;
    n -= run;
    s2 += s1 * static_cast<std::uint32_t>(run);
    __m256i sums = _mm256_setzero_si256();      // s1 of the blocks so far, in lanes
    __m256i earlier = _mm256_setzero_si256();   // those sums added once per block
    __m256i weighted = _mm256_setzero_si256();  // s2 within each block
    for (const std::uint8_t* end = p + run; p != end; p += kBlock) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      earlier = _mm256_add_epi32(earlier, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(block, _mm256_setzero_si256()));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(block, weights), ones));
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
