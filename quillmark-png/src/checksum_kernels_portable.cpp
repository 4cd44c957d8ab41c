#include "checksum_kernels.hpp"

namespace quillmark::png::detail {

// A processor without kernels of its own uses the reference routines.
void add_usable_kernels(KernelList&, KernelList&) noexcept {}

}  // namespace quillmark::png::detail
