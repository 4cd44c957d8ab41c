#include <malloc.h>

#include "quillmark/job/heap_in_use.hpp"

namespace quillmark {

// glibc's own count, which PDFium's allocations go through: no system call.
std::uint64_t heap_in_use() noexcept {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}

}  // namespace quillmark
