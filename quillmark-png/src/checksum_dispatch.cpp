#include "checksum_kernels.hpp"

namespace quillmark::png {
namespace {

struct Kernels {
  detail::KernelList crc32;
  detail::KernelList adler32;
};

// Best first: the choice is the first entry.
const Kernels& kernels() noexcept {
  static const Kernels found = [] {
    Kernels k;
    detail::add_usable_kernels(k.crc32, k.adler32);
    k.crc32.add({"reference", crc32_reference});
    k.adler32.add({"reference", adler32_reference});
    return k;
  }();
  return found;
}

}  // namespace

std::span<const ChecksumKernel> crc32_kernels() noexcept {
  return std::span(kernels().crc32.items).first(kernels().crc32.count);
}

std::span<const ChecksumKernel> adler32_kernels() noexcept {
  return std::span(kernels().adler32.items).first(kernels().adler32.count);
}

// The CPU is asked once; later calls go straight to the kernel it allowed.
std::uint32_t crc32_update(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  static const ChecksumFunction chosen = kernels().crc32.items[0].function;
  return chosen(running, bytes);
}

std::uint32_t adler32_update(std::uint32_t running, std::span<const std::uint8_t> bytes) noexcept {
  static const ChecksumFunction chosen = kernels().adler32.items[0].function;
  return chosen(running, bytes);
}

}  // namespace quillmark::png
