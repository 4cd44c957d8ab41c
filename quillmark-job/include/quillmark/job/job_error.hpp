// The one error value of a render job, and the failures it wraps unchanged.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "quillmark/confine/confine.hpp"
#include "quillmark/core/io_error.hpp"
#include "quillmark/pdfium/pdfium_failure.hpp"

namespace quillmark {

// The job's own checks. None of these texts is ever printed by the worker.
enum class JobMessage : std::uint8_t {
  ZeroPage,
  LibraryChanged,
  SourceTooLarge,
  NoPasswordLine,
  InvalidPoint,
  InvalidPageSize,
  UnsupportedMediaOrigin,
  PixelLimit,
  InvalidGeometry,
  HeaderTooLarge,
};
[[nodiscard]] std::string_view message_text(JobMessage message) noexcept;

struct JobError {
  std::variant<JobMessage, IoError, PdfiumFailure, IntConversion, ConfinementFailure> value;

  JobError(JobMessage m) : value(m) {}                // NOLINT(google-explicit-constructor)
  JobError(IoError e) : value(std::move(e)) {}        // NOLINT(google-explicit-constructor)
  JobError(PdfiumFailure f) : value(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  JobError(IntConversion c) : value(c) {}             // NOLINT(google-explicit-constructor)
  JobError(ConfinementFailure f) : value(f) {}        // NOLINT(google-explicit-constructor)

  template <class T>
  [[nodiscard]] bool holds() const noexcept { return std::holds_alternative<T>(value); }
  template <class T>
  [[nodiscard]] const T* get() const noexcept { return std::get_if<T>(&value); }

  [[nodiscard]] bool is(JobMessage m) const noexcept;
  [[nodiscard]] bool is(PdfiumFailure::Kind k) const noexcept;
  [[nodiscard]] bool is(IntConversion c) const noexcept;

  friend bool operator==(const JobError&, const JobError&) = default;
};

// Human-readable form, for test output and debugging only.
[[nodiscard]] std::string describe(const JobError& error);
void PrintTo(const JobError& error, std::ostream* os);

}  // namespace quillmark
