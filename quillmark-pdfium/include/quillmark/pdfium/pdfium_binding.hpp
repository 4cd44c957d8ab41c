// PDFium loaded at run time: the binding table, its process-wide slot, and
// the declarations of the entry points the job calls. The worker is never
// linked against PDFium; only these declarations are needed to build it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quillmark/core/io.hpp"
#include "quillmark/core/io_error.hpp"
#include "quillmark/pdfium/pdfium_failure.hpp"

namespace quillmark {

// PDFium's handles: distinct opaque pointer types.
struct FpdfDocument;
struct FpdfPage;
struct FpdfBitmap;
struct FpdfPageObject;
using FPDF_DOCUMENT = FpdfDocument*;
using FPDF_PAGE = FpdfPage*;
using FPDF_BITMAP = FpdfBitmap*;
using FPDF_PAGEOBJECT = FpdfPageObject*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;

struct FS_MATRIX {
  float a, b, c, d, e, f;
};
struct FS_RECTF {
  float left, top, right, bottom;
};

// PDFium's interface to the system's fonts (version 1): a table of callbacks
// that PDFium calls with the table itself as the first argument.
struct FpdfSystemFontInfo {
  int version;
  void (*Release)(FpdfSystemFontInfo* self);
  void (*EnumFonts)(FpdfSystemFontInfo* self, void* mapper);
  void* (*MapFont)(FpdfSystemFontInfo* self, int weight, FPDF_BOOL italic, int charset, int pitch_family,
                   const char* face, FPDF_BOOL* exact);
  void* (*GetFont)(FpdfSystemFontInfo* self, const char* face);
  unsigned long (*GetFontData)(FpdfSystemFontInfo* self, void* font, unsigned int table, unsigned char* buffer,
                               unsigned long size);
  unsigned long (*GetFaceName)(FpdfSystemFontInfo* self, void* font, char* buffer, unsigned long size);
  int (*GetFontCharset)(FpdfSystemFontInfo* self, void* font);
  void (*DeleteFont)(FpdfSystemFontInfo* self, void* font);
};

inline constexpr int kFPDFBitmap_BGRA = 4;
inline constexpr int kFPDF_PAGEOBJ_TEXT = 1;
inline constexpr int kFPDF_PAGEOBJ_FORM = 5;
inline constexpr int kFPDF_REVERSE_BYTE_ORDER = 0x10;

// Every name the binding resolves, in resolution order.
enum class PdfiumEntry : std::size_t {
#define PDFIUM_CALLED(name) name,
#define PDFIUM_OTHER(name) name,
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
};

inline constexpr std::array kPdfiumNames = {
#define PDFIUM_CALLED(name) std::string_view(#name),
#define PDFIUM_OTHER(name) std::string_view(#name),
#include "quillmark/pdfium/pdfium_names.inc"
#undef PDFIUM_CALLED
#undef PDFIUM_OTHER
};

// The binding table: an address for every name, and typed pointers for the
// entry points the job calls. Complete, or it does not exist.
struct PdfiumApi {
  std::array<void*, kPdfiumNames.size()> addresses{};

  void (*FPDF_InitLibrary)() = nullptr;
  void (*FPDF_DestroyLibrary)() = nullptr;
  FpdfSystemFontInfo* (*FPDF_GetDefaultSystemFontInfo)() = nullptr;
  void (*FPDF_SetSystemFontInfo)(FpdfSystemFontInfo* font_info) = nullptr;
  void (*FPDF_FreeDefaultSystemFontInfo)(FpdfSystemFontInfo* font_info) = nullptr;
  void (*FPDF_AddInstalledFont)(void* mapper, const char* face, int charset) = nullptr;
  FPDF_DOCUMENT (*FPDF_LoadMemDocument64)(const void* data_buf, std::size_t size, const char* password) = nullptr;
  unsigned long (*FPDF_GetLastError)() = nullptr;
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT document) = nullptr;
  FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT document, int page_index) = nullptr;
  FPDF_BOOL (*FPDFPage_GetMediaBox)(FPDF_PAGE page, float* left, float* bottom, float* right, float* top) = nullptr;
  FPDF_BOOL (*FPDFPage_GetCropBox)(FPDF_PAGE page, float* left, float* bottom, float* right, float* top) = nullptr;
  FPDF_BOOL (*FPDF_GetPageBoundingBox)(FPDF_PAGE page, FS_RECTF* rect) = nullptr;
  void (*FPDFPage_SetCropBox)(FPDF_PAGE page, float left, float bottom, float right, float top) = nullptr;
  int (*FPDFPage_GetRotation)(FPDF_PAGE page) = nullptr;
  float (*FPDF_GetPageWidthF)(FPDF_PAGE page) = nullptr;
  float (*FPDF_GetPageHeightF)(FPDF_PAGE page) = nullptr;
  FPDF_BITMAP (*FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride) = nullptr;
  FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                   FPDF_DWORD color) = nullptr;
  void (*FPDF_RenderPageBitmapWithMatrix)(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix,
                                          const FS_RECTF* clipping, int flags) = nullptr;
  int (*FPDFBitmap_GetWidth)(FPDF_BITMAP bitmap) = nullptr;
  int (*FPDFBitmap_GetHeight)(FPDF_BITMAP bitmap) = nullptr;
  int (*FPDFBitmap_GetStride)(FPDF_BITMAP bitmap) = nullptr;
  void* (*FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap) = nullptr;
  void (*FPDFBitmap_Destroy)(FPDF_BITMAP bitmap) = nullptr;
  void (*FPDF_ClosePage)(FPDF_PAGE page) = nullptr;
  int (*FPDFPage_CountObjects)(FPDF_PAGE page) = nullptr;
  FPDF_PAGEOBJECT (*FPDFPage_GetObject)(FPDF_PAGE page, int index) = nullptr;
  int (*FPDFFormObj_CountObjects)(FPDF_PAGEOBJECT form) = nullptr;
  FPDF_PAGEOBJECT (*FPDFFormObj_GetObject)(FPDF_PAGEOBJECT form, unsigned long index) = nullptr;
  int (*FPDFPageObj_GetType)(FPDF_PAGEOBJECT object) = nullptr;
  FPDF_BOOL (*FPDFPageObj_GetMatrix)(FPDF_PAGEOBJECT object, FS_MATRIX* matrix) = nullptr;
  FPDF_BOOL (*FPDFTextObj_GetFontSize)(FPDF_PAGEOBJECT text, float* size) = nullptr;
  void (*FPDF_CloseDocument)(FPDF_DOCUMENT document) = nullptr;
};

// The PDFium library file, opened once: the descriptor that the digest check
// reads is the one the loader is given (on Linux), so the bytes checked are
// the bytes loaded.
class PdfiumLibraryFile {
 public:
  // Opens `path` (raw bytes) for reading, close-on-exec, on a descriptor
  // above the standard streams.
  [[nodiscard]] static std::expected<PdfiumLibraryFile, IoError> open(const std::string& path);

  [[nodiscard]] int descriptor() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // The descriptor, for the one who keeps it open from now on.
  [[nodiscard]] UniqueFd take_descriptor() && noexcept { return std::move(fd_); }

 private:
  PdfiumLibraryFile(UniqueFd fd, std::string path) noexcept : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Proof that PDFium is bound and initialised, and the way to its table: the
// document adapter takes one, so nothing can be opened before the binding
// succeeded. It holds no PDFium object, and releasing it calls nothing:
// PDFium stays loaded and initialised until the process exits (restarted at
// most, by restart_pdfium).
class PdfiumInstance {
 public:
  [[nodiscard]] const PdfiumApi& api() const noexcept { return *api_; }

 private:
  explicit PdfiumInstance(const PdfiumApi& api) noexcept : api_(&api) {}
  friend std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(PdfiumLibraryFile library);
  friend std::expected<PdfiumInstance, PdfiumFailure> bind_called_entries_unchecked(const std::string& library_path);
  const PdfiumApi* api_;
};

// Loads the library file, resolves every name of the table, and on the first
// successful call in the process initialises PDFium and sets the
// process-wide binding; later calls bind nothing new and hand out that first
// binding. A library that lacks a name, or whose entry points are not all
// defined in the file itself, is closed again and refused with LibraryLoad,
// before anything in it is called.
//
// On Linux the loader opens the file through the descriptor
// (/proc/self/fd/N), which then stays open as long as the image is loaded
// (the loader knows the image by that name), and crash frames name the image
// after the file (image_names.hpp). Without /proc showing the descriptor,
// and on macOS, the loader opens the path again: the file must be the same
// one then, which is checked on Linux but cannot be made certain.
[[nodiscard]] std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(PdfiumLibraryFile library);

// PDFium renders a font it takes from the system differently once it has
// looked at the system's fonts before, even for another document or page:
// a job's answer must not depend on what the process rendered earlier.
// Whether PDFium has asked for the system's fonts since it was initialised
// (or last restarted); the binding watches them from initialisation on.
[[nodiscard]] bool system_fonts_consulted() noexcept;
// How often PDFium has asked for the system's fonts in this process: a page
// that asked while it was loaded or drawn changes the count.
[[nodiscard]] std::uint64_t system_font_requests() noexcept;
// How often PDFium was given a system font that it had been given before, in
// this process: a font object that takes a system font another one took
// comes out otherwise than the first one did. A count that cannot tell
// fonts apart counts every request.
[[nodiscard]] std::uint64_t system_fonts_given_again() noexcept;

// Ends PDFium and initialises it again, as in a new process. No document,
// page or bitmap may be open.
void restart_pdfium(const PdfiumInstance& pdfium_instance);

// Opens the library at `library_path` (raw bytes) and binds it, for callers
// that check nothing before.
[[nodiscard]] std::expected<PdfiumInstance, PdfiumFailure> bind_pdfium(const std::string& library_path);

// Not for jobs: binds only the entry points the job calls, from the file at
// `library_path`, with no digest and no check of the other names or of where
// any lies; then as bind_pdfium. The benchmarks' floor, PDFium alone from a
// build that lacks names the worker binds, measures with it. Its own object
// file: the worker never links it.
[[nodiscard]] std::expected<PdfiumInstance, PdfiumFailure> bind_called_entries_unchecked(
    const std::string& library_path);

// The process-wide binding, for the handle owners' deleters. Using it before
// a successful bind_pdfium is a broken invariant.
[[nodiscard]] const PdfiumApi& pdfium();

}  // namespace quillmark
