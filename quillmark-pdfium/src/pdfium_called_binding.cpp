// The benchmarks' floor binding: only the names the job calls, from any
// PDFium build, unchecked. No job links this file.
#include <dlfcn.h>

#include <memory>

#include "pdfium_slot.hpp"

namespace quillmark {

std::expected<PdfiumInstance, PdfiumFailure> bind_called_entries_unchecked(const std::string& library_path) {
  void* handle = ::dlopen(library_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    return std::unexpected(PdfiumFailure::library_load(text != nullptr ? text : ""));
  }
  auto api = std::make_unique<PdfiumApi>();
#define PDFIUM_CALLED(name)                                                                                  \
  api->addresses[static_cast<std::size_t>(PdfiumEntry::name)] = ::dlsym(handle, #name);                     \
  if (api->addresses[static_cast<std::size_t>(PdfiumEntry::name)] == nullptr) {                             \
    (void)::dlclose(handle);                                                                                 \
    return std::unexpected(PdfiumFailure::library_load(#name ": not found"));                                \
  }
#define PDFIUM_OTHER(name)
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
  assign_called(*api);
  // Loaded for the life of the process, like the checked binding.
  return PdfiumInstance(install_binding(std::move(api)));
}

}  // namespace quillmark
