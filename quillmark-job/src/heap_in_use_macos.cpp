/*
 * Reads the heap's bytes in use from macOS's own malloc statistics.
 */
#include <malloc/malloc.h>

#include "quillmark/job/heap_in_use.hpp"

namespace quillmark {

std::uint64_t heap_in_use() noexcept { return static_cast<std::uint64_t>(::mstats().bytes_used); }

}  // namespace quillmark
