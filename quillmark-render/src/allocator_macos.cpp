#include "allocator.hpp"

namespace quillmark::render {

// The system allocator keeps freed blocks of this size in its own zones.
void keep_freed_buffers() noexcept {}

}  // namespace quillmark::render
