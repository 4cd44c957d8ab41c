#include "quillmark/core/digest.hpp"

#include <array>

#include "blake3.h"
#include "quillmark/core/hex.hpp"

namespace quillmark {

std::string digest_text(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());

  std::string text;
  text.reserve(2 * digest.size());
  append_hex(text, digest);
  return text;
}

}  // namespace quillmark
