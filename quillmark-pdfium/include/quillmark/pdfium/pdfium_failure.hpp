// The failure of the PDFium binding and adapter.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace quillmark {

struct PdfiumFailure {
  enum class Kind : std::uint8_t { LibraryLoad, OpenFailed, PageOutOfRange, CallFailed, UnknownRotation };
  Kind kind = Kind::CallFailed;
  std::string loader_message;       // LibraryLoad: dlerror's text or our reason, empty when none
  unsigned long open_category = 0;  // OpenFailed: PDFium's error category, 1 to 6

  [[nodiscard]] static PdfiumFailure library_load(std::string message);
  [[nodiscard]] static PdfiumFailure open_failed(unsigned long category);
  [[nodiscard]] static PdfiumFailure of(Kind kind);
  friend bool operator==(const PdfiumFailure&, const PdfiumFailure&) = default;
};

[[nodiscard]] std::string_view pdfium_failure_kind_name(PdfiumFailure::Kind kind) noexcept;

// Human-readable form, for test output and debugging only.
[[nodiscard]] std::string describe(const PdfiumFailure& failure);
void PrintTo(const PdfiumFailure& failure, std::ostream* os);

}  // namespace quillmark
