/*
 * Both calls shrink the range to whole aligned units and pass it to one madvise, whose failure is
 * ignored because the memory works without it.
 */
#include <sys/mman.h>

#include <cstdint>

#include "quillmark/core/buffer_memory.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace quillmark {
namespace {

// The whole units of `unit` bytes inside [data, data + size), or none.
void advise_whole(void* data, std::size_t size, std::uintptr_t unit, int advice) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up, end rounds down: with unit 4096, start 5000 and size 10000 give 8192 to
  // 12288. The mask needs a power of two.
  const std::uintptr_t first = (start + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (start + size) & ~(unit - 1);
  // In a range too small for one unit, end can fall below first, and the unsigned length would
  // wrap.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
  advise_whole(data, size, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
}

void map_now(void* data, std::size_t size) noexcept { advise_whole(data, size, 4096, MADV_POPULATE_WRITE); }

}  // namespace quillmark
