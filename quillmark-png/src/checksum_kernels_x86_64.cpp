/*
 * Tests the CPU's features and adds each checksum kernel it can run to its list, wider ones first.
 */
#include "checksum_kernels.hpp"

namespace quillmark::png::detail {

void add_usable_kernels(KernelList& crc32, KernelList& adler32) noexcept {
  __builtin_cpu_init();
  // SSE4.1 counts too, because crc32_pclmul ends in finish, which extracts the CRC with
  // _mm_extract_epi32.
  const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  // The 512-bit kernel finishes with the 128-bit one.
  if (pclmul && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq")) {
    crc32.add({"vpclmul", crc32_vpclmul});
  }
  if (pclmul) crc32.add({"pclmul", crc32_pclmul});
  if (__builtin_cpu_supports("avx2")) adler32.add({"avx2", adler32_avx2});
  if (__builtin_cpu_supports("ssse3")) adler32.add({"ssse3", adler32_ssse3});
}

}  // namespace quillmark::png::detail
