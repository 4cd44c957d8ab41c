#include "arm64_features.hpp"
#include "checksum_kernels.hpp"

namespace quillmark::png::detail {

void add_usable_kernels(KernelList& crc32, KernelList& adler32) noexcept {
  const Arm64Features cpu = arm64_features();
  // Folding with PMULL finishes with the CRC32 instructions, so needs both.
  if (cpu.pmull && cpu.crc32) crc32.add({"pmull", crc32_pmull});
  if (cpu.crc32) crc32.add({"armv8-crc32", crc32_armv8});
  // Advanced SIMD is part of every arm64 CPU that runs a general-purpose OS.
  adler32.add({"neon", adler32_neon});
}

}  // namespace quillmark::png::detail
