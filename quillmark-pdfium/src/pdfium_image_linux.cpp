#include <dlfcn.h>
#include <link.h>

#include "pdfium_image.hpp"

namespace quillmark {

// The loader's own record of an image, its link_map, stands for it: the
// handle names one, and dladdr1 finds the one whose segments hold an address.
std::expected<LoadedImage, std::string> opened_image(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(text != nullptr ? std::string(text) : std::string("no link map for the handle"));
  }
  return map;
}

LoadedImage image_holding(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

}  // namespace quillmark
