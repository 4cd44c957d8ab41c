#include <dlfcn.h>
#include <mach-o/dyld.h>

#include <cstdint>

#include "pdfium_image.hpp"

namespace quillmark {

// dyld opens files by path only: the library is opened again by its path.
std::optional<std::string> descriptor_name(int) { return std::nullopt; }

// Never asked: no image is loaded through a descriptor here.
bool image_mapped_from(const void*, int) { return false; }

// An image's Mach-O header stands for it. dyld tells the header of the image
// holding an address (dladdr), but not of the image behind a handle: that is
// the loaded image which, opened again by its own name without loading
// anything, gives the same handle.
std::expected<LoadedImage, std::string> opened_image(void* handle) {
  const std::uint32_t count = ::_dyld_image_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* name = ::_dyld_get_image_name(i);
    const mach_header* header = ::_dyld_get_image_header(i);
    if (name == nullptr || header == nullptr) continue;
    void* again = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (again == nullptr) continue;
    (void)::dlclose(again);
    if (again == handle) return header;
  }
  return std::unexpected(std::string("no loaded image for the handle"));
}

LoadedImage image_holding(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace quillmark
