/*
 * Gives the Linux side of the install layout: the running program's path, read from the
 * /proc/self/exe link, and PDFium's file name.
 */
#include <filesystem>

#include "install_layout.hpp"

namespace quillmark::client {

std::optional<std::string> running_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

std::string_view installed_pdfium_name() { return "libquillmark-pdfium.so"; }

}  // namespace quillmark::client
