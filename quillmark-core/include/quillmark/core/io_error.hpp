// The failure of a read, a write or an integer conversion: what every module
// that moves bytes reports.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace quillmark {

// A failed conversion between integer types.
enum class IntConversion : std::uint8_t {
  OutOfRange,        // "out of range integral type conversion attempted"
  PositiveOverflow,  // the value is too large for the target type
};
[[nodiscard]] std::string_view conversion_text(IntConversion conversion) noexcept;

// An operating-system error with its errno, a general failure with a message
// or a wrapped conversion failure, or a write that accepted nothing.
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

// Human-readable form, for test output and debugging only.
[[nodiscard]] std::string describe(const IoError& error);
void PrintTo(const IoError& error, std::ostream* os);

}  // namespace quillmark
