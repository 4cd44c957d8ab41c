/*
 * Builds the errors a job can end with, tests them and puts them into words. A JobError holds one
 * of several alternatives: a fixed message, an I/O error, a PDFium failure, an integer conversion
 * or a JSON error. The is overloads ask for one alternative and compare its value, while describe
 * visits whichever is held and adds a prefix for the I/O, PDFium and JSON ones.
 */
#include "quillmark/core/job_error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace quillmark {

std::string_view message_text(JobMessage message) noexcept {
  switch (message) {
    case JobMessage::ZeroPage: return "zero page";
    case JobMessage::LibraryChanged: return "library changed";
    case JobMessage::SourceTooLarge: return "source too large";
    case JobMessage::InvalidPoint: return "invalid point";
    case JobMessage::InvalidPageSize: return "invalid page size";
    case JobMessage::UnsupportedMediaOrigin: return "unsupported media origin";
    case JobMessage::PixelLimit: return "pixel limit";
    case JobMessage::InvalidGeometry: return "invalid geometry";
    case JobMessage::HeaderTooLarge: return "header too large";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new message lacks its text.
  return "unknown";
}

IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}, std::nullopt}; }
IoError IoError::other(std::string message) { return IoError{Kind::Other, 0, std::move(message), std::nullopt}; }
IoError IoError::other(IntConversion inner) { return IoError{Kind::Other, 0, {}, inner}; }
IoError IoError::write_zero() { return IoError{Kind::WriteZero, 0, "failed to write whole buffer", std::nullopt}; }
bool IoError::interrupted() const noexcept { return kind == Kind::Os && os_code == EINTR; }

PdfiumFailure PdfiumFailure::library_load(std::string message) {
  return PdfiumFailure{Kind::LibraryLoad, std::move(message), 0};
}
// The category is kept as a number, and describe prints it for this kind alone.
PdfiumFailure PdfiumFailure::open_failed(unsigned long category) {
  return PdfiumFailure{Kind::OpenFailed, {}, category};
}
PdfiumFailure PdfiumFailure::of(Kind kind) { return PdfiumFailure{kind, {}, 0}; }

// A null pointer means another alternative is held, which counts as a plain no; the other two
// overloads work the same way.
bool JobError::is(JobMessage m) const noexcept {
  const auto* own = get<JobMessage>();
  return own != nullptr && *own == m;
}
bool JobError::is(PdfiumFailure::Kind k) const noexcept {
  const auto* failure = get<PdfiumFailure>();
  return failure != nullptr && failure->kind == k;
}
bool JobError::is(IntConversion c) const noexcept {
  const auto* conversion = get<IntConversion>();
  return conversion != nullptr && *conversion == c;
}

namespace {
std::string_view conversion_text(IntConversion c) {
  return c == IntConversion::OutOfRange ? "out of range integral type conversion attempted"
                                        : "number too large to fit in target type";
}
std::string_view pdfium_kind_text(PdfiumFailure::Kind k) {
  switch (k) {
    case PdfiumFailure::Kind::LibraryLoad: return "LibraryLoad";
    case PdfiumFailure::Kind::OpenFailed: return "OpenFailed";
    case PdfiumFailure::Kind::PageOutOfRange: return "PageOutOfRange";
    case PdfiumFailure::Kind::CallFailed: return "CallFailed";
    case PdfiumFailure::Kind::UnknownRotation: return "UnknownRotation";
  }
  return "?";
}
}  // namespace

std::string describe(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::Os: return "os error " + std::to_string(error.os_code) + " (" + std::strerror(error.os_code) + ")";
    case IoError::Kind::WriteZero: return "write zero: " + error.message;
    case IoError::Kind::Other:
      // An inner conversion takes the place of the message, which is empty in that case.
      return error.inner ? "other: " + std::string(conversion_text(*error.inner)) : "other: " + error.message;
  }
  return "io error";
}

std::string describe(const JobError& error) {
  struct Visitor {
    std::string operator()(JobMessage m) const { return std::string(message_text(m)); }
    std::string operator()(const IoError& e) const { return "io: " + quillmark::describe(e); }
    std::string operator()(const PdfiumFailure& f) const {
      std::string text = "pdfium " + std::string(pdfium_kind_text(f.kind));
      // Printed even when it is zero: an open failure of category 4 reads "pdfium OpenFailed
      // category 4".
      if (f.kind == PdfiumFailure::Kind::OpenFailed) text += " category " + std::to_string(f.open_category);
      // The factories fill this for library_load only, so the other kinds end without a colon.
      if (!f.loader_message.empty()) text += ": " + f.loader_message;
      return text;
    }
    // A conversion held directly prints bare; one wrapped in an IoError reads "io: other: " and
    // then the same text.
    std::string operator()(IntConversion c) const { return std::string(conversion_text(c)); }
    std::string operator()(const JsonError& e) const { return "json: " + e.what; }
  };
  return std::visit(Visitor{}, error.value);
}

// GoogleTest finds PrintTo through the argument's namespace, so a failed expectation shows this
// text instead of raw bytes.
void PrintTo(const JobError& error, std::ostream* os) { *os << describe(error); }
void PrintTo(const IoError& error, std::ostream* os) { *os << describe(error); }

}  // namespace quillmark
