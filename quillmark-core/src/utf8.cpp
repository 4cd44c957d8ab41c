/*
 * Decodes UTF-8 one sequence at a time. utf8_sequence_at needs a position inside the text and
 * returns a length of at least one, valid or not, so the validating and the lossy loop both move
 * on and end.
 */
#include "quillmark/core/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quillmark {
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return Utf8Sequence{1, true, b0};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // These narrower bounds keep out overlong forms (E0, F0), surrogates (ED) and values above
    // 10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Utf8Sequence{1, false, 0};
  }
  // Leaves the lead byte's payload: mask 1F, 0F or 07 for one, two or three further bytes.
  char32_t c = b0 & (0x3F >> need);
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return Utf8Sequence{i, false, 0};
    const std::uint8_t b = byte(at + i);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The length stops before the offending byte, which is then judged afresh: E2 82 41 gives one
    // bad sequence of 2, then "A".
    if (!in_range) return Utf8Sequence{i, false, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return Utf8Sequence{i, true, c};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, at);
    if (sequence.valid) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace quillmark
