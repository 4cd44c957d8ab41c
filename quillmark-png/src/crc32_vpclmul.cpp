// CRC-32 by carry-less multiplication on 512-bit registers (VPCLMULQDQ,
// AVX-512F): four registers fold the input forward 2048 bits at a time, then
// fold into one, whose four lanes fold into 128 bits for the last steps of the
// 128-bit kernel. Shorter inputs go to that kernel whole.
// Built with -mavx512f -mvpclmulqdq -mpclmul.
#include <immintrin.h>

#include "checksum_kernels.hpp"
#include "crc32_clmul.hpp"

namespace quillmark::png::detail {
namespace {

using namespace crc32_clmul;

constexpr FoldBy kBy2048 = fold_by(4 * 512);
constexpr FoldBy kBy1024 = fold_by(2 * 512);
constexpr FoldBy kBy512 = fold_by(512);
constexpr FoldBy kBy384 = fold_by(3 * 128);
constexpr FoldBy kBy256 = fold_by(2 * 128);
constexpr FoldBy kBy128 = fold_by(128);

inline __m512i load(const std::uint8_t* at) noexcept { return _mm512_loadu_si512(at); }

// Multipliers for each 128-bit lane, the last lane first.
inline __m512i lanes(FoldBy k3, FoldBy k2, FoldBy k1, FoldBy k0) noexcept {
  const auto set = [](std::uint64_t value) { return static_cast<long long>(value); };
  return _mm512_set_epi64(set(k3.high), set(k3.low), set(k2.high), set(k2.low), set(k1.high), set(k1.low),
                          set(k0.high), set(k0.low));
}

// The same in every lane (set whole: GCC 12 warns about the undefined filler
// of _mm512_broadcast_i32x4).
inline __m512i lanes(FoldBy k) noexcept { return lanes(k, k, k, k); }

// Half of a register. The masked extract keeps every element; it stands for the
// plain extract and cast, which trip the same GCC 12 warning.
template <int kHalf>
inline __m256i half(__m512i x) noexcept {
  return _mm512_maskz_extracti64x4_epi64(0xF, x, kHalf);
}

// Each lane moved forward over the distance `k` was made for, onto `next`.
inline __m512i fold(__m512i x, __m512i k, __m512i next) noexcept {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

}  // namespace

std::uint32_t crc32_vpclmul(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n < 256) return crc32_pclmul(running, bytes);

  // The running register joins the first four bytes.
  __m512i x0 = _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~running))));
  __m512i x1 = load(p + 64);
  __m512i x2 = load(p + 128);
  __m512i x3 = load(p + 192);
  p += 256;
  n -= 256;
  const __m512i by2048 = lanes(kBy2048);
  for (; n >= 256; p += 256, n -= 256) {
    x0 = fold(x0, by2048, load(p));
    x1 = fold(x1, by2048, load(p + 64));
    x2 = fold(x2, by2048, load(p + 128));
    x3 = fold(x3, by2048, load(p + 192));
  }
  // Into one register: pairs 1024 bits apart first, so two folds run at once.
  x2 = fold(x0, lanes(kBy1024), x2);
  x3 = fold(x1, lanes(kBy1024), x3);
  const __m512i by512 = lanes(kBy512);
  x0 = fold(x2, by512, x3);
  for (; n >= 64; p += 64, n -= 64) x0 = fold(x0, by512, load(p));

  // Lanes 0 to 2 moved onto lane 3 at once (lane 3's multipliers are zero, so
  // it joins as it is), then the four added up.
  const __m512i to_last = lanes({0, 0}, kBy128, kBy256, kBy384);
  const __m512i moved = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x0, to_last, 0x00),
                                                  _mm512_clmulepi64_epi128(x0, to_last, 0x11),
                                                  _mm512_maskz_mov_epi64(0xC0, x0), 0x96);
  const __m256i halves = _mm256_xor_si256(half<0>(moved), half<1>(moved));
  const __m128i x = _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  return crc32_clmul::finish(x, p, n);
}

}  // namespace quillmark::png::detail
