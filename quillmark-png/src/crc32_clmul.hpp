// What the x86-64 carry-less multiplication kernels of CRC-32 share: the fold
// constants, worked out while compiling, and the 128-bit last steps.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quillmark::png::detail::crc32_clmul {

// consteval, so that no copy of these built with one kernel's instruction set
// can end up called from another's.

inline constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;
inline constexpr std::uint64_t kPolynomial = 0x104C11DB7;  // x^32 + ... + 1

// x^n modulo the polynomial, reflected (bit 31 holds x^0).
consteval std::uint32_t reflected_power(unsigned n) {
  std::uint32_t value = 1u << 31;
  for (unsigned i = 0; i < n; ++i) value = (value >> 1) ^ (kReflectedPolynomial & (0u - (value & 1u)));
  return value;
}

consteval std::uint64_t reflect33(std::uint64_t value) {
  std::uint64_t out = 0;
  for (int bit = 0; bit < 33; ++bit) out |= ((value >> bit) & 1u) << (32 - bit);
  return out;
}

// The quotient of x^64 by the polynomial, for Barrett's reduction.
consteval std::uint64_t barrett_quotient() {
  std::uint64_t remainder = 0;
  std::uint64_t quotient = 0;
  for (int bit = 64; bit >= 0; --bit) {
    remainder = (remainder << 1) | (bit == 64 ? 1u : 0u);
    quotient <<= 1;
    if ((remainder >> 32) != 0) {
      quotient |= 1;
      remainder ^= kPolynomial;
    }
  }
  return quotient;
}

// x^n modulo the polynomial as a reflected 33-bit multiplier. Folding a
// register D bits forward multiplies its low half by x^(D+32) and its high
// half by x^(D-32), the halves lying 64 bits apart; the shift makes up for a
// product of two reflected numbers coming out one place short.
consteval std::uint64_t fold_constant(unsigned n) { return std::uint64_t{reflected_power(n)} << 1; }

// The multipliers that move a 128-bit register `bits` forward, high then low
// as _mm_set_epi64x takes them.
struct FoldBy {
  std::uint64_t high;
  std::uint64_t low;
};
consteval FoldBy fold_by(unsigned bits) { return {fold_constant(bits - 32), fold_constant(bits + 32)}; }

// Folds `bytes` 16 at a time onto `folded`, the register of everything before
// them, and reduces it to the CRC. Any length; built with PCLMULQDQ and SSE4.1
// in crc32_pclmul.cpp.
std::uint32_t finish(__m128i folded, const std::uint8_t* bytes, std::size_t n) noexcept;

}  // namespace quillmark::png::detail::crc32_clmul
