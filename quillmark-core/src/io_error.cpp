/*
 * Builds I/O errors and turns them into text. An error holds an errno value, a message or a failed
 * integer conversion, and its kind decides which of them describe prints.
 */
#include "quillmark/core/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace quillmark {

std::string_view conversion_text(IntConversion conversion) noexcept {
  return conversion == IntConversion::OutOfRange ? "out of range integral type conversion attempted"
                                                 : "number too large to fit in target type";
}

IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}, std::nullopt}; }
IoError IoError::other(std::string message) { return IoError{Kind::Other, 0, std::move(message), std::nullopt}; }
IoError IoError::other(IntConversion inner) { return IoError{Kind::Other, 0, {}, inner}; }
IoError IoError::write_zero() { return IoError{Kind::WriteZero, 0, "failed to write whole buffer", std::nullopt}; }
// The kind is checked first because os_code has meaning for system errors alone. read_capped and
// write_all repeat their call when this is true.
bool IoError::interrupted() const noexcept { return kind == Kind::Os && os_code == EINTR; }

std::string describe(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::Os:
      return "os error " + std::to_string(error.os_code) + " (" + std::strerror(error.os_code) + ")";
    case IoError::Kind::WriteZero: return "write zero: " + error.message;
    case IoError::Kind::Other:
      // A conversion wins over the message, which other(IntConversion) leaves empty.
      return error.inner ? "other: " + std::string(conversion_text(*error.inner)) : "other: " + error.message;
  }
  return "io error";
}

void PrintTo(const IoError& error, std::ostream* os) { *os << describe(error); }

}  // namespace quillmark
