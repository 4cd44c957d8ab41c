#include "quillmark/pdfium/pdfium_binding.hpp"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "pdfium_image.hpp"
#include "quillmark/core/failure.hpp"

namespace quillmark {
namespace {

// Set once, never cleared: PDFium is never shut down and its library never
// unloaded once bound.
std::atomic<const PdfiumApi*> bound{nullptr};
std::once_flag bind_once;

std::string loader_message() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string();
}

template <class Fn>
void assign(Fn*& slot, const PdfiumApi& api, PdfiumEntry entry) {
  slot = reinterpret_cast<Fn*>(api.addresses[static_cast<std::size_t>(entry)]);
}

void assign_called(PdfiumApi& api) {
#define PDFIUM_CALLED(name) assign(api.name, api, PdfiumEntry::name);
#define PDFIUM_OTHER(name)
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
}

// The first entry point the job calls whose address is null, if any.
std::string_view null_called_entry(const PdfiumApi& api) {
#define PDFIUM_CALLED(name) \
  if (api.addresses[static_cast<std::size_t>(PdfiumEntry::name)] == nullptr) return #name;
#define PDFIUM_OTHER(name)
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
  return {};
}

// Every entry point lies in the image `library` loaded itself, or the first
// that does not is named: code from its dependencies or from anywhere else is
// not covered by the file's digest. Null addresses hold no code, and called
// ones are refused before this.
std::expected<void, std::string> entries_inside(void* library, const PdfiumApi& api) {
  const auto image = opened_image(library);
  if (!image.has_value()) return std::unexpected(image.error());
  for (std::size_t i = 0; i < kPdfiumNames.size(); ++i) {
    if (api.addresses[i] != nullptr && image_holding(api.addresses[i]) != *image) {
      return std::unexpected(std::string(kPdfiumNames[i]) + ": defined outside the library file");
    }
  }
  return {};
}

// dlopen searches the library paths for a name without a slash, which could
// load another file than the one whose digest was checked; "./" makes it the
// same file the check read.
std::string load_path(const std::string& library_path) {
  return library_path.find('/') == std::string::npos ? "./" + library_path : library_path;
}

// Closes a library that was refused.
struct LibraryCloser {
  void operator()(void* handle) const noexcept { (void)::dlclose(handle); }
};
using ScopedLibrary = std::unique_ptr<void, LibraryCloser>;

}  // namespace

std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(const std::string& library_path) {
  ScopedLibrary library(::dlopen(load_path(library_path).c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!library) return std::unexpected(PdfiumFailure::library_load(loader_message()));

  auto api = std::make_unique<PdfiumApi>();
  for (std::size_t i = 0; i < kPdfiumNames.size(); ++i) {
    (void)::dlerror();
    const std::string name(kPdfiumNames[i]);
    void* address = ::dlsym(library.get(), name.c_str());
    if (address == nullptr) {
      std::string message = loader_message();
      // A null address without a message is a symbol whose value is null.
      if (!message.empty()) return std::unexpected(PdfiumFailure::library_load(std::move(message)));
    }
    api->addresses[i] = address;
  }
  // Calling through a null address would crash; such a library is refused too.
  if (const auto name = null_called_entry(*api); !name.empty()) {
    return std::unexpected(PdfiumFailure::library_load(std::string(name) + ": null address"));
  }
  if (auto inside = entries_inside(library.get(), *api); !inside.has_value()) {
    return std::unexpected(PdfiumFailure::library_load(std::move(inside.error())));
  }
  assign_called(*api);

  std::call_once(bind_once, [&] {
    api->FPDF_InitLibrary();
    bound.store(api.release(), std::memory_order_release);
  });
  // The handle stays open for the life of the process, whichever binding won.
  (void)library.release();
  return PdfiumInstance(*bound.load(std::memory_order_acquire));
}

const PdfiumApi& pdfium() {
  const PdfiumApi* api = bound.load(std::memory_order_acquire);
  if (api == nullptr) internal_failure("PDFium used before it was bound");
  return *api;
}

}  // namespace quillmark
