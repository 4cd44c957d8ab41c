// Hexadecimal text of bytes, the one place that spells the digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillmark {

// The lowercase digit of a value 0 to 15.
[[nodiscard]] constexpr char hex_digit(unsigned nibble) noexcept { return "0123456789abcdef"[nibble & 0x0F]; }

// Appends two lowercase digits per byte, high nibble first.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  }
}

}  // namespace quillmark
