/*
 * Takes both flags from the capability bits Linux hands each process.
 */
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "arm64_features.hpp"

namespace quillmark::png::detail {

Arm64Features arm64_features() noexcept {
  // A missing entry reads as 0, leaving both flags false.
  const unsigned long hwcap = getauxval(AT_HWCAP);
  return {.crc32 = (hwcap & HWCAP_CRC32) != 0, .pmull = (hwcap & HWCAP_PMULL) != 0};
}

}  // namespace quillmark::png::detail
