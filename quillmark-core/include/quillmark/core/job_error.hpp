// The one error value of a render job, and the failures it wraps unchanged.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace quillmark {

// The job's own checks. None of these texts is ever printed by the worker.
enum class JobMessage : std::uint8_t {
  ZeroPage,
  LibraryChanged,
  SourceTooLarge,
  InvalidPoint,
  InvalidPageSize,
  UnsupportedMediaOrigin,
  PixelLimit,
  InvalidGeometry,
  HeaderTooLarge,
};
[[nodiscard]] std::string_view message_text(JobMessage message) noexcept;

// A failed conversion between integer types.
enum class IntConversion : std::uint8_t {
  OutOfRange,        // "out of range integral type conversion attempted"
  PositiveOverflow,  // the value is too large for the target type
};

// An I/O failure: an operating-system error with its errno, a general failure
// with a message or a wrapped conversion failure, or a write that accepted
// nothing.
struct IoError {
  enum class Kind : std::uint8_t { Os, Other, WriteZero };
  Kind kind = Kind::Other;
  int os_code = 0;
  std::string message;
  std::optional<IntConversion> inner;

  [[nodiscard]] static IoError from_errno(int code);
  [[nodiscard]] static IoError other(std::string message);
  [[nodiscard]] static IoError other(IntConversion inner);
  [[nodiscard]] static IoError write_zero();
  [[nodiscard]] bool interrupted() const noexcept;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The failure of the PDFium adapter.
struct PdfiumFailure {
  enum class Kind : std::uint8_t { LibraryLoad, OpenFailed, PageOutOfRange, CallFailed, UnknownRotation };
  Kind kind = Kind::CallFailed;
  std::string loader_message;        // LibraryLoad: dlerror's text, empty when it gave none
  unsigned long open_category = 0;   // OpenFailed: PDFium's error category, 1 to 6

  [[nodiscard]] static PdfiumFailure library_load(std::string message);
  [[nodiscard]] static PdfiumFailure open_failed(unsigned long category);
  [[nodiscard]] static PdfiumFailure of(Kind kind);
  friend bool operator==(const PdfiumFailure&, const PdfiumFailure&) = default;
};

// The JSON writer's failure.
struct JsonError {
  std::string what;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct JobError {
  std::variant<JobMessage, IoError, PdfiumFailure, IntConversion, JsonError> value;

  JobError(JobMessage m) : value(m) {}            // NOLINT(google-explicit-constructor)
  JobError(IoError e) : value(std::move(e)) {}    // NOLINT(google-explicit-constructor)
  JobError(PdfiumFailure f) : value(std::move(f)) {}  // NOLINT(google-explicit-constructor)
  JobError(IntConversion c) : value(c) {}          // NOLINT(google-explicit-constructor)
  JobError(JsonError e) : value(std::move(e)) {}  // NOLINT(google-explicit-constructor)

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
[[nodiscard]] std::string describe(const IoError& error);
void PrintTo(const JobError& error, std::ostream* os);
void PrintTo(const IoError& error, std::ostream* os);

}  // namespace quillmark
