// JSON string literals, escaped the one way both of our JSON forms use: the
// two-character escapes where JSON has them, \u00xx for the other control
// characters, every other byte as it is (so UTF-8 passes through unchanged).
#pragma once

#include <string_view>

#include "quillmark/core/hex.hpp"

namespace quillmark {

// `Out` is a byte or character container with push_back and insert.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
  const auto put = [&out](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  put("\"");
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': put("\\\""); continue;
      case '\\': put("\\\\"); continue;
      case '\b': put("\\b"); continue;
      case '\t': put("\\t"); continue;
      case '\n': put("\\n"); continue;
      case '\f': put("\\f"); continue;
      case '\r': put("\\r"); continue;
      default: break;
    }
    if (byte < 0x20) {
      const char escape[] = {'\\', 'u', '0', '0', hex_digit(byte >> 4), hex_digit(byte)};
      put(std::string_view(escape, sizeof escape));
    } else {
      out.push_back(static_cast<typename Out::value_type>(byte));
    }
  }
  put("\"");
}

}  // namespace quillmark
