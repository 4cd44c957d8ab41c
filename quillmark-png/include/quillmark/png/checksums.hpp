// CRC-32 (the PNG chunk check) and Adler-32 (the zlib stream check), without
// lookup tables or a compression library. Each has a plain reference routine
// and faster kernels for this processor; the kernel is chosen once, from the
// CPU's features, on first use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmark::png {

// Continues a checksum from `running` over `bytes` and returns the new value.
// Calls may split the input anywhere: the result equals one call on the whole.
using ChecksumFunction = std::uint32_t (*)(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

struct ChecksumKernel {
  std::string_view name;
  ChecksumFunction function;
};

// CRC-32 of PNG and ISO 3309 (reflected polynomial 0xEDB88320), continued from
// the CRC of the bytes before; 0 before the first byte, as in zlib's crc32.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

[[nodiscard]] inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  return crc32_update(0, bytes);
}

// Adler-32 of zlib, continued from `running`; 1 before the first byte.
[[nodiscard]] std::uint32_t adler32_update(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

[[nodiscard]] inline std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t running = 1) noexcept {
  return adler32_update(running, bytes);
}

// The reference routines, also the fallback: CRC-32 one bit at a time, and
// Adler-32 byte by byte, reduced once per 5552 bytes as zlib does.
[[nodiscard]] std::uint32_t crc32_reference(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] std::uint32_t adler32_reference(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept;

// Every kernel this CPU can run, the chosen one first and the reference last,
// so that tests and benchmarks can feed each the same input.
[[nodiscard]] std::span<const ChecksumKernel> crc32_kernels() noexcept;
[[nodiscard]] std::span<const ChecksumKernel> adler32_kernels() noexcept;

}  // namespace quillmark::png
