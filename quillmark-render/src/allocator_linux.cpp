#include <malloc.h>

#include "allocator.hpp"

namespace quillmark::render {

void keep_freed_buffers() noexcept {
  // glibc maps a block this large on its own and unmaps it when freed, and
  // trims the heaps of other threads past 128 KiB free: each page's buffers
  // (a few MB) were faulted in anew, a third of the encoding's time. Fixed
  // values also stop glibc's own adjustment of them.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace quillmark::render
