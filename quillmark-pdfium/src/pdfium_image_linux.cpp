#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "pdfium_image.hpp"

namespace quillmark {

// Where /proc is missing, or is not this process's (a foreign mount in a
// container), the name would not open this file: the stat shows it.
std::optional<std::string> descriptor_name(int fd) {
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  struct stat by_name {};
  struct stat by_descriptor {};
  if (::stat(name.c_str(), &by_name) != 0 || ::fstat(fd, &by_descriptor) != 0) return std::nullopt;
  if (by_name.st_dev != by_descriptor.st_dev || by_name.st_ino != by_descriptor.st_ino) return std::nullopt;
  return name;
}

// The kernel's list of this process's mappings names the file behind each.
bool image_mapped_from(const void* base, int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return false;
  const std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen("/proc/self/maps", "re"), &std::fclose);
  if (!maps) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    std::uintmax_t start = 0;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    std::uintmax_t inode = 0;
    if (std::sscanf(line, "%jx-%*x %*s %*x %x:%x %ju", &start, &major_number, &minor_number, &inode) != 4) continue;
    if (start != reinterpret_cast<std::uintptr_t>(base)) continue;
    return major_number == major(file.st_dev) && minor_number == minor(file.st_dev) && inode == file.st_ino;
  }
  return false;
}

// The loader's own record of an image, its link_map, stands for it: the
// handle names one, and _dl_find_object finds the one holding an address.
std::expected<LoadedImage, std::string> opened_image(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(text != nullptr ? std::string(text) : std::string("no link map for the handle"));
  }
  return map;
}

// _dl_find_object finds the image whose mapped range holds an address
// without looking for the nearest symbol, as dladdr does for each of the 451.
LoadedImage image_holding(const void* address) {
  dl_find_object found{};
  if (::_dl_find_object(const_cast<void*>(address), &found) != 0) return nullptr;
  return found.dlfo_link_map;
}

}  // namespace quillmark
