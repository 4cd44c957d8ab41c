#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "install_layout.hpp"

namespace quillmark::client {

std::optional<std::string> running_executable_path() {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  return std::string(path.data());
}

// The application supplies its own one-file PDFium build there.
std::string_view installed_pdfium_name() { return "libpdfium.dylib"; }

}  // namespace quillmark::client
