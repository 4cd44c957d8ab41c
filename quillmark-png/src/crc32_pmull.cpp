// CRC-32 by carry-less multiplication on arm64 (PMULL): four 128-bit registers
// fold the input forward 512 bits at a time, then fold into one; the CRC32
// instructions take that register and the bytes too short to fold.
// Built with -mcpu=generic+crc+crypto.
#include <arm_acle.h>
#include <arm_neon.h>

#include <cstring>

#include "checksum_kernels.hpp"

namespace quillmark::png::detail {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;

// x^n modulo the polynomial, reflected (bit 31 holds x^0).
constexpr std::uint32_t reflected_power(unsigned n) {
  std::uint32_t value = 1u << 31;
  for (unsigned i = 0; i < n; ++i) value = (value >> 1) ^ (kReflectedPolynomial & (0u - (value & 1u)));
  return value;
}

// x^n modulo the polynomial as a reflected 33-bit multiplier. Folding a
// register D bits forward multiplies its low half by x^(D+32) and its high
// half by x^(D-32), the halves lying 64 bits apart; the shift makes up for a
// product of two reflected numbers coming out one place short.
constexpr std::uint64_t fold_constant(unsigned n) { return std::uint64_t{reflected_power(n)} << 1; }

constexpr std::uint64_t kBy512[2] = {fold_constant(4 * 128 + 32), fold_constant(4 * 128 - 32)};
constexpr std::uint64_t kBy128[2] = {fold_constant(128 + 32), fold_constant(128 - 32)};

inline uint64x2_t load(const std::uint8_t* at) noexcept { return vreinterpretq_u64_u8(vld1q_u8(at)); }

// The register moved forward over the distance `k` was made for, onto `next`.
inline uint64x2_t fold(uint64x2_t x, poly64x2_t k, uint64x2_t next) noexcept {
  const poly64x2_t px = vreinterpretq_p64_u64(x);
  const uint64x2_t low = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_p64(px, 0), vgetq_lane_p64(k, 0)));
  const uint64x2_t high = vreinterpretq_u64_p128(vmull_high_p64(px, k));
  return veorq_u64(veorq_u64(low, high), next);
}

}  // namespace

std::uint32_t crc32_pmull(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n < 64) return crc32_armv8(running, bytes);

  const poly64x2_t by512 = vreinterpretq_p64_u64(vld1q_u64(kBy512));
  const poly64x2_t by128 = vreinterpretq_p64_u64(vld1q_u64(kBy128));

  // The running register joins the first four bytes.
  uint64x2_t x0 = veorq_u64(load(p), vsetq_lane_u64(std::uint64_t{~running}, vdupq_n_u64(0), 0));
  uint64x2_t x1 = load(p + 16);
  uint64x2_t x2 = load(p + 32);
  uint64x2_t x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold(x0, by512, load(p));
    x1 = fold(x1, by512, load(p + 16));
    x2 = fold(x2, by512, load(p + 32));
    x3 = fold(x3, by512, load(p + 48));
  }
  x0 = fold(x0, by128, x1);
  x0 = fold(x0, by128, x2);
  x0 = fold(x0, by128, x3);
  for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, by128, load(p));

  // The register stands for its 16 bytes run through a CRC register of zero.
  std::uint32_t crc = __crc32d(0, vgetq_lane_u64(x0, 0));
  crc = __crc32d(crc, vgetq_lane_u64(x0, 1));
  return crc32_armv8(~crc, std::span(p, n));
}

}  // namespace quillmark::png::detail
