#include "quillmark/core/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace quillmark {
namespace {

// Length of the valid sequence at `at`, or of the maximal invalid prefix
// (at least 1) with `valid` false.
std::size_t sequence_at(std::string_view s, std::size_t at, bool& valid) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return 1;
  }
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return i;
    const std::uint8_t b = byte(at + i);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return i;
  }
  valid = true;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    bool valid = false;
    at += sequence_at(bytes, at, valid);
    if (!valid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    bool valid = false;
    const std::size_t n = sequence_at(bytes, at, valid);
    if (valid) {
      out.append(bytes.substr(at, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += n;
  }
  return out;
}

}  // namespace quillmark
