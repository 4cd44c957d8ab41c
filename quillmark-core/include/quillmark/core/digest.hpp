// BLAKE3 digests written as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quillmark {

// The unkeyed 32-byte BLAKE3 digest of `bytes` as 64 lowercase hexadecimal
// characters, high nibble first.
[[nodiscard]] std::string digest_text(std::span<const std::uint8_t> bytes);

}  // namespace quillmark
