// UTF-8 checks for bytes that come from outside (arguments, files, paths).
#pragma once

#include <string>
#include <string_view>

namespace quillmark {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes `bytes`, replacing each maximal invalid subsequence by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace quillmark
