#include "quillmark/core/buffer_memory.hpp"

namespace quillmark {

// macOS gives large pages only to memory mapped for them from the start,
// and has no call that maps a range ahead of its first write.
void advise_huge_pages(void*, std::size_t) noexcept {}
void map_now(void*, std::size_t) noexcept {}

}  // namespace quillmark
