/*
 * Builds the failure values of the PDFium code and turns them into text; each builder leaves the
 * fields its kind does not use empty or 0.
 */
#include "quillmark/pdfium/pdfium_failure.hpp"

#include <ostream>

namespace quillmark {

PdfiumFailure PdfiumFailure::library_load(std::string message) {
  return PdfiumFailure{Kind::LibraryLoad, std::move(message), 0};
}
PdfiumFailure PdfiumFailure::open_failed(unsigned long category) {
  return PdfiumFailure{Kind::OpenFailed, {}, category};
}
PdfiumFailure PdfiumFailure::of(Kind kind) { return PdfiumFailure{kind, {}, 0}; }

std::string_view pdfium_failure_kind_name(PdfiumFailure::Kind kind) noexcept {
  switch (kind) {
    case PdfiumFailure::Kind::LibraryLoad: return "LibraryLoad";
    case PdfiumFailure::Kind::OpenFailed: return "OpenFailed";
    case PdfiumFailure::Kind::PageOutOfRange: return "PageOutOfRange";
    case PdfiumFailure::Kind::CallFailed: return "CallFailed";
    case PdfiumFailure::Kind::UnknownRotation: return "UnknownRotation";
  }
  // Reached only by a value outside the enumeration; with no default case, compilers can warn when
  // a new kind lacks a name.
  return "?";
}

// Category 4 gives "pdfium OpenFailed category 4"; the loader's text follows a colon when present.
std::string describe(const PdfiumFailure& failure) {
  std::string text = "pdfium " + std::string(pdfium_failure_kind_name(failure.kind));
  if (failure.kind == PdfiumFailure::Kind::OpenFailed) text += " category " + std::to_string(failure.open_category);
  if (!failure.loader_message.empty()) text += ": " + failure.loader_message;
  return text;
}

// GoogleTest finds this by its name and prints the description in failed assertions.
void PrintTo(const PdfiumFailure& failure, std::ostream* os) { *os << describe(failure); }

}  // namespace quillmark
