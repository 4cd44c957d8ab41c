// CRC-32 by carry-less multiplication (PCLMULQDQ, SSE4.1): four 128-bit
// registers fold the input forward 512 bits at a time, then fold into one,
// which is reduced to 32 bits by Barrett's method. Built with -mpclmul -msse4.1.
// The wider kernel hands its last register and bytes to the same last steps.
#include <immintrin.h>

#include <cstring>

#include "checksum_kernels.hpp"
#include "crc32_clmul.hpp"

namespace quillmark::png::detail {
namespace {

using namespace crc32_clmul;

constexpr FoldBy kBy512 = fold_by(4 * 128);
constexpr FoldBy kBy128 = fold_by(128);
constexpr std::uint64_t kBy64 = fold_constant(64);
constexpr std::uint64_t kBarrettQuotient = reflect33(barrett_quotient());
constexpr std::uint64_t kBarrettPolynomial = reflect33(kPolynomial);

inline __m128i load(const std::uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i pair(std::uint64_t high, std::uint64_t low) noexcept {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

inline __m128i pair(FoldBy k) noexcept { return pair(k.high, k.low); }

// The register moved forward over the distance `k` was made for, onto `next`.
inline __m128i fold(__m128i x, __m128i k, __m128i next) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

}  // namespace

std::uint32_t crc32_clmul::finish(__m128i x0, const std::uint8_t* p, std::size_t n) noexcept {
  const __m128i by128 = pair(kBy128);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, by128, load(p));
  if (n > 0) {
    // The register and the last bytes, right-aligned in 32 bytes: the zeros
    // in front add nothing, and one more fold takes the rest in.
    alignas(16) std::uint8_t last[32] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last + 16 - n), x0);
    std::memcpy(last + 32 - n, p, n);
    x0 = fold(load(last), by128, load(last + 16));
  }

  // 128 bits to 96: the low half times x^96 onto the high half.
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, by128, 0x10), _mm_srli_si128(x0, 8));
  // 96 bits to 64: the low 32 times x^64 onto the rest.
  const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), pair(0, kBy64), 0x00),
                    _mm_srli_si128(x, 4));
  // 64 bits to 32: subtract the quotient (estimated from the top 32 bits) times the polynomial.
  const __m128i barrett = pair(kBarrettQuotient, kBarrettPolynomial);
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), barrett, 0x00);
  return ~static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

std::uint32_t crc32_pclmul(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n < 16) return crc32_reference(running, bytes);

  // The running register joins the first four bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~running)));
  p += 16;
  n -= 16;
  if (n >= 48) {
    const __m128i by512 = pair(kBy512);
    const __m128i by128 = pair(kBy128);
    __m128i x1 = load(p);
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    p += 48;
    n -= 48;
    for (; n >= 64; p += 64, n -= 64) {
      x0 = fold(x0, by512, load(p));
      x1 = fold(x1, by512, load(p + 16));
      x2 = fold(x2, by512, load(p + 32));
      x3 = fold(x3, by512, load(p + 48));
    }
    x0 = fold(x0, by128, x1);
    x0 = fold(x0, by128, x2);
    x0 = fold(x0, by128, x3);
  }
  return crc32_clmul::finish(x0, p, n);
}

}  // namespace quillmark::png::detail
