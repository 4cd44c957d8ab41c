// What the arm64 checksum kernels need to know of the CPU; asked of the OS.
#pragma once

namespace quillmark::png::detail {

struct Arm64Features {
  bool crc32 = false;  // the CRC32B/H/W/X instructions
  bool pmull = false;  // 64-bit polynomial multiplication (PMULL, PMULL2)
};

Arm64Features arm64_features() noexcept;

}  // namespace quillmark::png::detail
