// Memory for large buffers that are filled as bytes arrive. Left to itself,
// the system hands such memory over one 4 KiB page at a time, each on a fault
// taken as the bytes land, and a fault costs far more than the bytes it
// brings (most of all in a virtual machine). Told first, it maps the memory
// in 2 MiB pages where whole ones fit, and many pages in one call.
//
// Both are advice only: where the kernel has no such thing (transparent
// huge pages; MADV_POPULATE_WRITE before Linux 5.14; macOS), the memory
// faults in as before.
#pragma once

#include <cstddef>

namespace quillmark {

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size)
// once they are first touched. Maps nothing yet.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Maps the whole pages inside [data, data + size) now, writable, keeping
// the bytes already there.
void map_now(void* data, std::size_t size) noexcept;

}  // namespace quillmark
