// BLAKE3 digests written as text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmark/core/io_error.hpp"

namespace quillmark {

// The unkeyed 32-byte BLAKE3 digest of `bytes` as 64 lowercase hexadecimal
// characters, high nibble first.
[[nodiscard]] std::string digest_text(std::span<const std::uint8_t> bytes);

// The digest text of the file at `path` (raw path bytes), hashed as
// descriptor_digest_text hashes it. Fails as opening or reading it fails.
[[nodiscard]] std::expected<std::string, IoError> file_digest_text(const std::string& path);

// The digest text of the whole file open at `fd`, which stays open: read
// from its start, piece by piece through one small buffer, without moving
// its offset (a pipe is read to its end). The file is never held whole.
[[nodiscard]] std::expected<std::string, IoError> descriptor_digest_text(int fd);

}  // namespace quillmark
