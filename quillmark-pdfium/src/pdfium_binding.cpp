#include "quillmark/pdfium/pdfium_binding.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "pdfium_image.hpp"
#include "pdfium_slot.hpp"
#include "quillmark/core/failure.hpp"
#include "quillmark/core/image_names.hpp"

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

}  // namespace

void assign_called(PdfiumApi& api) {
#define PDFIUM_CALLED(name) assign(api.name, api, PdfiumEntry::name);
#define PDFIUM_OTHER(name)
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
}

const PdfiumApi& install_binding(std::unique_ptr<PdfiumApi> api) {
  std::call_once(bind_once, [&] {
    api->FPDF_InitLibrary();
    watch_system_fonts(*api);
    bound.store(api.release(), std::memory_order_release);
  });
  return *bound.load(std::memory_order_acquire);
}

namespace {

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

// Whether `path` names the file open at `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_descriptor {};
  return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_descriptor) == 0 &&
         by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
}

// The loader's text, naming the library by its path rather than by the
// descriptor name it was given.
std::string loader_message(const std::string& loader_name, const std::string& path) {
  std::string text = loader_message();
  for (std::size_t at = text.find(loader_name); at != std::string::npos; at = text.find(loader_name, at + path.size())) {
    text.replace(at, loader_name.size(), path);
  }
  return text;
}

// Closes a library that was refused.
struct LibraryCloser {
  void operator()(void* handle) const noexcept { (void)::dlclose(handle); }
};
using ScopedLibrary = std::unique_ptr<void, LibraryCloser>;

// The library's descriptor, kept open for good while the loader knows an
// image by its descriptor name: glibc matches a dlopen by name before it
// opens anything, so a closed and reused number would hand back this image
// for another file. A library that was unloaded again, or opened by its
// path (no descriptor name), lets it go.
class DescriptorKeeper {
 public:
  DescriptorKeeper(UniqueFd fd, std::string loader_name) noexcept
      : fd_(std::move(fd)), loader_name_(std::move(loader_name)) {}
  DescriptorKeeper(const DescriptorKeeper&) = delete;
  DescriptorKeeper& operator=(const DescriptorKeeper&) = delete;
  ~DescriptorKeeper() {
    if (loader_name_.empty()) return;  // dlopen("") would name the program itself
    if (void* still = ::dlopen(loader_name_.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD); still != nullptr) {
      (void)::dlclose(still);
      (void)fd_.release();
    }
  }

 private:
  UniqueFd fd_;
  std::string loader_name_;
};

}  // namespace

std::expected<PdfiumLibraryFile, IoError> PdfiumLibraryFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  // The worker closes its standard input once read and owns its standard
  // output: the library's descriptor never stands where one is expected.
  if (fd.get() <= STDERR_FILENO) {
    UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!high.valid()) return std::unexpected(IoError::from_errno(errno));
    fd = std::move(high);
  }
  return PdfiumLibraryFile(std::move(fd), path);
}

std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(const std::string& library_path) {
  auto library = PdfiumLibraryFile::open(library_path);
  if (!library.has_value()) {
    // The loader's own wording for a file it cannot open.
    return std::unexpected(PdfiumFailure::library_load(library_path + ": cannot open shared object file: " +
                                                       std::strerror(library.error().os_code)));
  }
  return bind_pdfium(std::move(*library));
}

std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(PdfiumLibraryFile library) {
  const std::string path = library.path();
  const auto by_descriptor = descriptor_name(library.descriptor());
  const std::string loader_name = by_descriptor.value_or(load_path(path));
  if (!by_descriptor.has_value() && !names_file(loader_name, library.descriptor())) {
    // Opened again by its path, it must at least still be the file checked.
    return std::unexpected(PdfiumFailure::library_load(path + ": no longer the file that was opened"));
  }
  // Declared before the handle, so that it looks after a refused library
  // has been closed.
  const int descriptor = library.descriptor();
  const DescriptorKeeper keeper(std::move(library).take_descriptor(), by_descriptor.value_or(std::string()));

  ScopedLibrary handle(::dlopen(loader_name.c_str(), RTLD_LAZY | RTLD_LOCAL));
  if (!handle) return std::unexpected(PdfiumFailure::library_load(loader_message(loader_name, path)));

  auto api = std::make_unique<PdfiumApi>();
  for (std::size_t i = 0; i < kPdfiumNames.size(); ++i) {
    (void)::dlerror();
    const std::string name(kPdfiumNames[i]);
    void* address = ::dlsym(handle.get(), name.c_str());
    if (address == nullptr) {
      std::string message = loader_message(loader_name, path);
      // A null address without a message is a symbol whose value is null.
      if (!message.empty()) return std::unexpected(PdfiumFailure::library_load(std::move(message)));
    }
    api->addresses[i] = address;
  }
  // Calling through a null address would crash; such a library is refused too.
  if (const auto name = null_called_entry(*api); !name.empty()) {
    return std::unexpected(PdfiumFailure::library_load(std::string(name) + ": null address"));
  }
  if (auto inside = entries_inside(handle.get(), *api); !inside.has_value()) {
    return std::unexpected(PdfiumFailure::library_load(std::move(inside.error())));
  }
  assign_called(*api);
  Dl_info info{};
  if (::dladdr(api->addresses[static_cast<std::size_t>(PdfiumEntry::FPDF_InitLibrary)], &info) == 0) {
    return std::unexpected(PdfiumFailure::library_load("FPDF_InitLibrary: in no loaded image"));
  }
  // The loader matches a name before it opens anything: the image it gave
  // must be the file that was hashed, not one it knew by that name before.
  if (by_descriptor.has_value() && !image_mapped_from(info.dli_fbase, descriptor)) {
    return std::unexpected(PdfiumFailure::library_load(path + ": the loader gave another file than the one opened"));
  }
  // Crash frames inside the image name its file, not the descriptor.
  name_loaded_image(info.dli_fbase, path);

  const PdfiumApi& installed = install_binding(std::move(api));
  // The handle stays open for the life of the process, whichever binding won.
  (void)handle.release();
  return PdfiumInstance(installed);
}

const PdfiumApi& pdfium() {
  const PdfiumApi* api = bound.load(std::memory_order_acquire);
  if (api == nullptr) internal_failure("PDFium used before it was bound");
  return *api;
}

}  // namespace quillmark
