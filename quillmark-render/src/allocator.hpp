// How the C library's allocator treats the page-sized buffers the encoders
// take and give back many times a second.
#pragma once

namespace quillmark::render {

// Freed buffers stay in the process for the next page instead of going back
// to the kernel, to be faulted in and zeroed again each time.
void keep_freed_buffers() noexcept;

}  // namespace quillmark::render
