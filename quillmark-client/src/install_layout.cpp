/*
 * Finds the workers and PDFium from the place of the binary that holds this code, falling back on
 * the running program's path.
 */
#include "install_layout.hpp"

#include <dlfcn.h>

#include <filesystem>

namespace quillmark::client {

std::optional<InstalledLayout> installed_layout() {
  Dl_info info{};
  std::string image;
  // The function's own address makes the loader name the binary it was linked into.
  if (::dladdr(reinterpret_cast<const void*>(&installed_layout), &info) != 0 && info.dli_fname != nullptr) {
    image = info.dli_fname;
  }
  // Linked into the program itself, the loader names it loosely, if at all.
  if (!image.starts_with('/')) {
    auto program = running_executable_path();
    if (!program.has_value()) return std::nullopt;
    image = *program;
  }
  std::error_code error;
  // Links are resolved first, so the prefix is that of the real file.
  const auto real = std::filesystem::weakly_canonical(image, error);
  if (error) return std::nullopt;
  // "/opt/q/lib/x.so" gives "/opt/q". The paths built from it are not checked for existence.
  const auto prefix = real.parent_path().parent_path();
  const auto helpers = prefix / "libexec" / "quillmark";
  return InstalledLayout{.page_worker = (helpers / "quillmark-page-worker").string(),
                         .pdf_worker = (helpers / "quillmark-pdf-worker").string(),
                         .engine_worker = (helpers / "quillmark-engine-worker").string(),
                         .pdfium = (prefix / "lib" / "quillmark" / installed_pdfium_name()).string()};
}

}  // namespace quillmark::client
