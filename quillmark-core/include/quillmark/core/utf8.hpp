// UTF-8 checks for bytes that come from outside (arguments, files, paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

// The UTF-8 sequence starting at a byte offset: a valid one with its code
// point, or the maximal invalid prefix (at least one byte).
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
  char32_t code_point = 0;  // when valid
};
[[nodiscard]] Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes `bytes`, replacing each maximal invalid subsequence by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace quillmark
