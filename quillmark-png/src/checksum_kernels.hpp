// The checksum kernels and how the build offers them. Each kernel lives in its
// own file, compiled with the instruction-set flags it needs, and is called
// only after the CPU has been found to have them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmark/png/checksums.hpp"

namespace quillmark::png::detail {

// A few kernels, best first.
struct KernelList {
  std::array<ChecksumKernel, 4> items{};
  std::size_t count = 0;
  void add(ChecksumKernel kernel) noexcept { items[count++] = kernel; }
};

// Adds the kernels built for this processor that this CPU can run, best
// first, the reference routines excluded. One file per processor family.
void add_usable_kernels(KernelList& crc32, KernelList& adler32) noexcept;

// x86-64
std::uint32_t crc32_vpclmul(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t crc32_pclmul(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t adler32_ssse3(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t adler32_avx2(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

// arm64
std::uint32_t crc32_armv8(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t crc32_pmull(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
std::uint32_t adler32_neon(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

// Adler-32's modulus, and the most bytes whose sums fit 32 bits from reduced
// starting sums (zlib's NMAX), so a kernel reduces once per run of them.
constexpr std::uint32_t kAdlerModulus = 65521;
constexpr std::size_t kAdlerRun = 5552;

}  // namespace quillmark::png::detail
